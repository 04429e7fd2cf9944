#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace nubo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(OneSlotChannel, OffersMergeIntoOneToken) {
  OneSlotChannel ch;
  for (int i = 0; i < 5; ++i) ch.offer();
  EXPECT_TRUE(ch.tryTake());
  EXPECT_FALSE(ch.tryTake());
}

TEST(OneSlotChannel, WaitEndsOnTokenTimerOrCancellation) {
  auto ctx = Context::background().withCancel();
  OneSlotChannel ch;

  auto start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Timeout, ch.wait(ctx, 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  std::thread offerer([&] {
    std::this_thread::sleep_for(20ms);
    ch.offer();
  });
  start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Token, ch.wait(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 2s);
  offerer.join();

  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Done, ch.wait(ctx));
  auto took = Clock::now() - start;
  EXPECT_LT(took, 500ms) << "cancellation must wake the waiter at once";
  canceller.join();
}

TEST(OneSlotChannel, DeadlineOfTheContextEndsTheWait) {
  auto ctx = Context::background().withTimeout(30ms);
  OneSlotChannel ch;
  auto start = Clock::now();
  EXPECT_EQ(OneSlotChannel::WaitResult::Done, ch.wait(ctx, 10s));
  EXPECT_LT(Clock::now() - start, 2s);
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
  EXPECT_FALSE(sleepFor(child, 10s));
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace nubo
