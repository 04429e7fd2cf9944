// The agent's view of time: the wall clock, a monotonic clock for intervals, and the waits of its
// loops. SystemClock is the real one; the loop tests use a fake that records each wait and moves
// both clocks by its length at once.
#pragma once

#include <chrono>

#include "core/channel.h"
#include "core/context.h"

namespace nubo {

class Clock {
 public:
  using Duration = Context::Clock::duration;
  using MonotonicTime = Context::Clock::time_point;

  virtual ~Clock() = default;
  // Wall-clock time now: for dates that are shown or stored.
  virtual std::chrono::system_clock::time_point now() = 0;
  // Monotonic time now: for intervals and schedules, which must not move when the wall clock is
  // set. The same clock as the deadlines of contexts.
  virtual MonotonicTime monotonicNow() = 0;
  // Waits for a token on channel, for d to pass or for ctx to end, whichever comes first.
  virtual OneSlotChannel::WaitResult waitFor(OneSlotChannel& channel, const Context& ctx,
                                             Duration d) = 0;
  // Sleeps for d, or less when ctx ends first; false when ctx ended it.
  virtual bool sleepFor(const Context& ctx, Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() override { return Context::Clock::now(); }
  OneSlotChannel::WaitResult waitFor(OneSlotChannel& channel, const Context& ctx,
                                     Duration d) override {
    return channel.wait(ctx, d);
  }
  bool sleepFor(const Context& ctx, Duration d) override { return nubo::sleepFor(ctx, d); }
};

}  // namespace nubo
