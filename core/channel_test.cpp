#include "core/channel.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must happen: a guard against a hang, not a measure.
constexpr auto kGuard = 10s;

TEST(OneSlotChannel, OffersMergeIntoOneToken) {
  OneSlotChannel ch;
  for (int i = 0; i < 5; ++i) ch.offer();
  EXPECT_TRUE(ch.tryTake());
  EXPECT_FALSE(ch.tryTake());
}

// Whether the thread tid of this process is asleep in the kernel (a wait on a lock, a condition,
// a timer), as /proc tells.
bool asleep(pid_t tid) {
  const std::string stat = test::readWholeFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The state follows the command name, which is in parentheses and may hold spaces.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Runs act on a thread of its own once the calling thread has gone to sleep, so that act wakes a
// waiter rather than coming before its wait.
std::thread onceAsleep(std::function<void()> act) {
  const pid_t waiter = static_cast<pid_t>(::syscall(SYS_gettid));
  return std::thread([waiter, act = std::move(act)] {
    test::eventually([waiter] { return asleep(waiter); }, kGuard);
    act();
  });
}

// The waits below would last far beyond the guard unless what is tested ends them.
TEST(OneSlotChannel, WaitEndsOnTokenTimerOrCancellation) {
  auto ctx = Context::background().withCancel();
  OneSlotChannel ch;

  auto start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Timeout, ch.wait(ctx, 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread offerer = onceAsleep([&] { ch.offer(); });
  start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Token, ch.wait(ctx, 1h));
  EXPECT_LT(Clock::now() - start, kGuard);
  offerer.join();

  std::thread canceller = onceAsleep([&] { ctx.cancel(); });
  start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Done, ch.wait(ctx));
  EXPECT_LT(Clock::now() - start, kGuard) << "cancellation must wake the waiter";
  canceller.join();
}

TEST(OneSlotChannel, DeadlineOfTheContextEndsTheWait) {
  auto ctx = Context::background().withTimeout(30ms);
  OneSlotChannel ch;
  auto start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Done, ch.wait(ctx, 1h));
  EXPECT_LT(Clock::now() - start, kGuard);
  EXPECT_EQ(ErrorKind::DeadlineExceeded, ctx.err().kind());
}

TEST(OneSlotChannel, ListenerHearsOnlyOffersThatFillTheSlot) {
  OneSlotChannel ch;
  int heard = 0;
  ch.setListener([&] { ++heard; });
  ch.offer();
  ch.offer();
  EXPECT_EQ(1, heard);
  ch.tryTake();
  ch.offer();
  EXPECT_EQ(2, heard);
}

TEST(Context, ChildrenEndWithTheirParentNotTheOtherWay) {
  auto parent = Context::background().withCancel();
  auto child = parent.withTimeout(1h);
  auto grandchild = child.withCancel();
  grandchild.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(child.done());
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(ErrorKind::Cancelled, child.err().kind());
  EXPECT_TRUE(sleepFor(Context::background(), 1ms));
  auto start = Clock::now();
  EXPECT_FALSE(sleepFor(child, 1h));
  EXPECT_LT(Clock::now() - start, kGuard);
}

}  // namespace
}  // namespace nubo
