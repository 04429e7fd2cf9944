// A one-slot wake-up channel: holds at most one pending token. offer() never waits and does
// nothing when a token is already pending. Safe for use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>

#include "core/context.h"
#include "core/mutex.h"

namespace nubo {

class OneSlotChannel {
 public:
  enum class WaitResult { Token, Timeout, Done };

  // Puts a token in the slot unless one is pending. Never waits.
  void offer();
  // Takes the pending token, if any.
  bool tryTake();
  // Waits for a token (and takes it), for timeout to pass, or for ctx to end, whichever comes
  // first. Done means ctx was cancelled or reached its deadline.
  WaitResult wait(const Context& ctx, Context::Clock::duration timeout);
  WaitResult wait(const Context& ctx) { return wait(ctx, Context::Clock::duration::max()); }

  // A callback run, outside the channel's lock, after each offer that filled the slot. Lets an
  // asynchronous waiter (an event stream) learn of the token without a blocked thread.
  void setListener(std::function<void()> listener);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  std::function<void()> listener_ GUARDED_BY(mu_);
};

}  // namespace nubo
