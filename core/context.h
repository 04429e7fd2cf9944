// Cancellation with an optional deadline, passed down from the agent's lifetime to the work it
// starts (a loop, a request to the service, a panel request). A child is cancelled with its
// parent; cancelling a child leaves the parent alone. Copies share the same state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.h"

namespace nubo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context background();

  // A child that ends with this context or when cancel() is called on it.
  Context withCancel() const;
  // A child that also ends after d (or earlier, with this context's own deadline).
  Context withTimeout(Clock::duration d) const;

  // Cancels this context and every child. Calling it again changes nothing.
  void cancel() const;

  // Cancelled, or past the deadline.
  bool done() const;
  // Why the context is done: Cancelled or DeadlineExceeded; success while it is not done.
  Error err() const;

  std::optional<Clock::time_point> deadline() const;
  // Requested when this context or an ancestor is cancelled (not when the deadline passes:
  // waits take the deadline into account themselves).
  std::stop_token stopToken() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Error texts of a context that is done.
inline constexpr const char* kCancelledText = "cancelado";
inline constexpr const char* kDeadlineText = "tiempo de espera agotado";

// Sleeps for d, or less when ctx ends first. Returns false when ctx ended the sleep.
bool sleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace nubo
