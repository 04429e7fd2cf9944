// The agent's view of time: the wall clock and the waits of its loops. SystemClock is the real
// one; the loop tests use a fake that records each wait and returns at once.
#pragma once

#include <chrono>

#include "core/channel.h"
#include "core/context.h"

namespace nubo {

class Clock {
 public:
  using Duration = Context::Clock::duration;

  virtual ~Clock() = default;
  // Wall-clock time now.
  virtual std::chrono::system_clock::time_point now() = 0;
  // Waits for a token on channel, for d to pass or for ctx to end, whichever comes first.
  virtual OneSlotChannel::WaitResult waitFor(OneSlotChannel& channel, const Context& ctx,
                                             Duration d) = 0;
  // Sleeps for d, or less when ctx ends first; false when ctx ended it.
  virtual bool sleepFor(const Context& ctx, Duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  OneSlotChannel::WaitResult waitFor(OneSlotChannel& channel, const Context& ctx,
                                     Duration d) override {
    return channel.wait(ctx, d);
  }
  bool sleepFor(const Context& ctx, Duration d) override { return nubo::sleepFor(ctx, d); }
};

}  // namespace nubo
