/*
 * Passes a wake-up between threads through one flag guarded by mu_. Offers set it and wake
 * waiters; tryTake and wait clear it under the same lock, so one token satisfies one taker.
 */
#include "core/channel.h"

namespace nubo {

void OneSlotChannel::offer() {
  std::function<void()> listener;
  {
    MutexLock lock(mu_);
    if (pending_) return;
    pending_ = true;
    // Copied under the lock and called after its release, so the listener may itself call tryTake
    // without deadlock.
    listener = listener_;
  }
  cv_.notify_all();
  if (listener) listener();
}

bool OneSlotChannel::tryTake() {
  MutexLock lock(mu_);
  bool had = pending_;
  pending_ = false;
  return had;
}

void OneSlotChannel::setListener(std::function<void()> listener) {
  MutexLock lock(mu_);
  listener_ = std::move(listener);
}

OneSlotChannel::WaitResult OneSlotChannel::wait(const Context& ctx,
                                                Context::Clock::duration timeout) {
  auto now = Context::Clock::now();
  auto until = Context::Clock::time_point::max();
  // Comparing first keeps now + timeout from overflowing when timeout is duration::max().
  if (timeout < until - now) until = now + timeout;
  bool byDeadline = false;
  if (auto dl = ctx.deadline(); dl && *dl <= until) {
    until = *dl;
    byDeadline = true;
  }
  MutexLock lock(mu_);
  bool got;
  if (until == Context::Clock::time_point::max()) {
    got = cv_.wait(lock, ctx.stopToken(), [this]() REQUIRES(mu_) { return pending_; });
  } else {
    got = cv_.wait_until(lock, ctx.stopToken(), until, [this]() REQUIRES(mu_) { return pending_; });
  }
  // The predicate decides the result, so a pending token wins even over a cancelled context.
  if (got) {
    pending_ = false;
    return WaitResult::Token;
  }
  if (ctx.stopToken().stop_requested() || (byDeadline && ctx.done())) return WaitResult::Done;
  return WaitResult::Timeout;
}

}  // namespace nubo
