/*
 * Builds a tree of cancellable contexts on std::stop_source. Cancelling runs down through a
 * callback that each child registers on its parent, while a deadline is copied into the child and
 * compared with the clock when asked, so its passing triggers no callback.
 */
#include "core/context.h"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace nubo {

struct Context::Node {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<Node> parent;  // keeps the parent's source alive while the child lives
  // Declared last and so destroyed first: the callback is unregistered before the parent is
  // released.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::background() {
  return Context(std::make_shared<Node>());
}

Context Context::withCancel() const {
  auto child = std::make_shared<Node>();
  child->deadline = node_->deadline;
  child->parent = node_;
  // The callback holds the stop source, not the node, which would own itself through link. If the
  // parent is already cancelled, emplace runs the callback at once.
  std::stop_source childSource = child->source;
  child->link.emplace(node_->source.get_token(), std::function<void()>([childSource]() mutable {
                        childSource.request_stop();
                      }));
  return Context(std::move(child));
}

Context Context::withTimeout(Clock::duration d) const {
  Context child = withCancel();
  auto limit = Clock::now() + d;
  // With 5 s left on the parent, a timeout of 40 s still ends after 5 s.
  if (!child.node_->deadline || limit < *child.node_->deadline) child.node_->deadline = limit;
  return child;
}

void Context::cancel() const {
  node_->source.request_stop();
}

bool Context::done() const {
  return node_->source.stop_requested() || (node_->deadline && Clock::now() >= *node_->deadline);
}

Error Context::err() const {
  // Cancellation wins when the deadline has passed too.
  if (node_->source.stop_requested()) return Error::of(ErrorKind::Cancelled, kCancelledText);
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return Error::of(ErrorKind::DeadlineExceeded, kDeadlineText);
  }
  return Error();
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return node_->deadline;
}

std::stop_token Context::stopToken() const {
  return node_->source.get_token();
}

bool sleepFor(const Context& ctx, Context::Clock::duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  auto until = Context::Clock::now() + d;
  bool limited = false;
  if (auto dl = ctx.deadline(); dl && *dl < until) {
    until = *dl;
    limited = true;
  }
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wake-up does not end the sleep.
  bool stopped = cv.wait_until(lock, ctx.stopToken(), until, [] { return false; });
  (void)stopped;
  return !ctx.stopToken().stop_requested() && !(limited && ctx.done());
}

}  // namespace nubo
