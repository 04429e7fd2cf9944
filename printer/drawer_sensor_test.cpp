/*
 * Tests the drawer sensor from its rules up to the thread that uses them. Tables of cases cover
 * learnPolarity and judgeOpening, which need no clock. checkOpening and watchOpenDrawer then run
 * on a fake clock against ScriptedDrawer, whose level depends only on that clock, so minutes of
 * watching can be checked to the exact reading. The last tests run a DrawerMonitor with its real
 * thread and an App, and look at the results in the configuration, the activity entries and the
 * drawer state.
 */
#include "printer/drawer_sensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/fakes.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using Polarity = DrawerPolarity;
using Opening = DrawerOpening;

constexpr bool kHigh = true;
constexpr bool kLow = false;
constexpr std::optional<bool> kSilent = std::nullopt;

// Both directions of change must teach a polarity, and a missing level on either side must teach
// nothing, since a wrong polarity would be kept and would turn later verdicts around.
TEST(DrawerSensor, PolarityIsLearnedFromAChangeOnly) {
  struct Case {
    const char* name;
    std::optional<bool> before, after;
    Polarity learned;
  } cases[] = {
      {"low to high: open is high", kLow, kHigh, Polarity::OpenHigh},
      {"high to low: open is low", kHigh, kLow, Polarity::OpenLow},
      {"no change", kLow, kLow, Polarity::Unknown},
      {"no change, high", kHigh, kHigh, Polarity::Unknown},
      {"silent before", kSilent, kHigh, Polarity::Unknown},
      {"silent after", kLow, kSilent, Polarity::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.learned, learnPolarity(c.before, c.after));
  }
  // What is written to the configuration must read back as the same polarity, Unknown included.
  for (Polarity p : {Polarity::OpenHigh, Polarity::OpenLow, Polarity::Unknown}) {
    EXPECT_EQ(p, polarityOf(openLevelOf(p)));
  }
  // A text that is not exactly one of the two stored levels counts as not learned, rather than as
  // a guess.
  EXPECT_EQ(Polarity::Unknown, polarityOf("HIGH"));
}

// The verdict on one pulse. "Over" is whether the check's time has run out at this reading.
TEST(DrawerSensor, OpenedOrNotFromTheSensor) {
  // An empty verdict is not the same as NotKnown: it tells checkOpening to read again, while
  // NotKnown ends the check.
  const std::optional<Opening> askAgain = std::nullopt;
  // The last two cases show that the level before the pulse decides when the polarity is known:
  // under OpenLow, a low level before means already open, so a high level now, even with the time
  // over, still gives Opened.
  struct Case {
    const char* name;
    Polarity known;
    std::optional<bool> before, now;
    bool over;
    std::optional<Opening> verdict;
  } cases[] = {
      {"opens, open is high", Polarity::OpenHigh, kLow, kHigh, false, Opening::Opened},
      {"opens, inverted polarity", Polarity::OpenLow, kHigh, kLow, false, Opening::Opened},
      {"opens, polarity not known yet", Polarity::Unknown, kLow, kHigh, false, Opening::Opened},
      {"opens, inverted, not known yet", Polarity::Unknown, kHigh, kLow, false, Opening::Opened},
      {"not open yet", Polarity::OpenHigh, kLow, kLow, false, askAgain},
      {"does not open", Polarity::OpenHigh, kLow, kLow, true, Opening::NotOpened},
      {"does not open, inverted", Polarity::OpenLow, kHigh, kHigh, true, Opening::NotOpened},
      {"no change, polarity not known: no verdict", Polarity::Unknown, kLow, kLow, true,
       Opening::NotKnown},
      {"no change yet, polarity not known", Polarity::Unknown, kHigh, kHigh, false, askAgain},
      {"no state reported", Polarity::OpenHigh, kSilent, kSilent, true, Opening::NotKnown},
      {"no state before the pulse", Polarity::OpenHigh, kSilent, kHigh, false, Opening::NotKnown},
      {"stops answering after the pulse", Polarity::OpenHigh, kLow, kSilent, true,
       Opening::NotKnown},
      {"stops answering, time left", Polarity::OpenHigh, kLow, kSilent, false, askAgain},
      {"pulsed while already open", Polarity::OpenHigh, kHigh, kHigh, false, Opening::Opened},
      {"pulsed while already open, closed meanwhile", Polarity::OpenLow, kLow, kHigh, true,
       Opening::Opened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.verdict, judgeOpening(c.known, c.before, c.now, c.over));
  }
  // These texts go into the activity entry as they are, so a change in wording has to be made here
  // too.
  EXPECT_STREQ("abierto", openingText(Opening::Opened));
  EXPECT_STREQ("no se abrió", openingText(Opening::NotOpened));
  EXPECT_STREQ("", openingText(Opening::NotKnown));
}

// A drawer whose sensor reads `closed` until `opensAt` after the pulse (never when absent), and
// the open level afterwards, timed on the fake clock.
struct ScriptedDrawer {
  // The script's times count from the moment of construction, so the drawer has to be created
  // right before the call under test.
  explicit ScriptedDrawer(test::FakeClock& c) : clock(c), start(c.monotonicNow()) {}

  test::FakeClock& clock;
  Clock::MonotonicTime start;
  // The closed level is always the opposite one, so this one value sets the polarity of the whole
  // script.
  bool openLevel = kHigh;
  std::optional<Clock::Duration> opensAt;
  std::optional<Clock::Duration> closesAt;
  std::optional<Clock::Duration> silentFrom;
  int asked = 0;

  std::optional<bool> operator()() {
    // Counted before the silence test, so questions left without an answer count too.
    ++asked;
    const auto t = clock.monotonicNow() - start;
    if (silentFrom && t >= *silentFrom) return std::nullopt;
    // Open from opensAt up to but not including closesAt: with 300 ms and 20 s, it reads open at
    // 300 ms and closed at exactly 20 s.
    const bool open = opensAt && t >= *opensAt && !(closesAt && t >= *closesAt);
    return open ? openLevel : !openLevel;
  }
};

// The scripted drawer answers without using any time, so the sum of the waits is how long the
// check took.
Clock::Duration waited(const test::FakeClock& clock) {
  const auto w = clock.waits();
  return std::accumulate(w.begin(), w.end(), Clock::Duration::zero());
}

// The check after a pulse ends as soon as the drawer is seen open, and at 2 s at the latest: a
// drawer that opens later than that counts as not opened, and one that opens right at 2 s as
// opened.
TEST(DrawerCheck, EndsWhenOpenOrAtTheCheckTime) {
  // Readings fall at 0, 200, 400 ms and so on, which is why a drawer that opens at 500 ms is seen
  // at 600 ms. One that opens at 2000 ms is caught by the last reading, and one that opens at 2100
  // ms is missed.
  struct Case {
    const char* name;
    Polarity known;
    bool openLevel;
    std::optional<Clock::Duration> opensAt;
    Opening opening;
    Polarity polarity;  // after the check
    Clock::Duration took;
  } cases[] = {
      {"opens at once", Polarity::OpenHigh, kHigh, 0ms, Opening::Opened, Polarity::OpenHigh, 0ms},
      {"opens after 0.5 s", Polarity::OpenHigh, kHigh, 500ms, Opening::Opened, Polarity::OpenHigh,
       600ms},
      {"opens right at 2 s", Polarity::OpenHigh, kHigh, 2000ms, Opening::Opened, Polarity::OpenHigh,
       2000ms},
      {"opens after 2 s", Polarity::OpenHigh, kHigh, 2100ms, Opening::NotOpened, Polarity::OpenHigh,
       2000ms},
      {"never opens", Polarity::OpenHigh, kHigh, std::nullopt, Opening::NotOpened,
       Polarity::OpenHigh, 2000ms},
      {"first pulse learns open is high", Polarity::Unknown, kHigh, 200ms, Opening::Opened,
       Polarity::OpenHigh, 200ms},
      {"first pulse learns open is low", Polarity::Unknown, kLow, 200ms, Opening::Opened,
       Polarity::OpenLow, 200ms},
      {"first pulse, nothing changes: no verdict", Polarity::Unknown, kHigh, std::nullopt,
       Opening::NotKnown, Polarity::Unknown, 2000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    ScriptedDrawer drawer(clock);
    drawer.openLevel = c.openLevel;
    drawer.opensAt = c.opensAt;
    // The level before the pulse is the closed one, the opposite of openLevel. std::ref keeps the
    // probe from working on a copy of the drawer.
    const DrawerCheck got = checkOpening(clock, Context::background(), std::ref(drawer),
                                         !c.openLevel, c.known, Durations{});
    EXPECT_EQ(c.opening, got.opening);
    EXPECT_EQ(c.polarity, got.polarity);
    EXPECT_EQ(c.took, waited(clock));
    // The total alone would also fit one long sleep; this makes sure that the drawer is asked at
    // least as often as the interval says.
    for (const auto& w : clock.waits()) EXPECT_LE(w, Durations{}.drawerCheckEvery);
  }
}

TEST(DrawerCheck, ADrawerThatSaysNothingIsNotAskedAgainAndNotWaitedFor) {
  test::FakeClock clock;
  ScriptedDrawer drawer(clock);
  // Passed by reference, since a copy inside the std::function would do the counting and asked
  // would stay 0 whatever happened.
  const DrawerCheck got = checkOpening(clock, Context::background(), std::ref(drawer), kSilent,
                                       Polarity::OpenHigh, Durations{});
  EXPECT_EQ(Opening::NotKnown, got.opening);
  EXPECT_EQ(0, drawer.asked);
  EXPECT_TRUE(clock.waits().empty());
}

TEST(DrawerCheck, EndsWithoutAVerdictWhenCancelled) {
  test::FakeClock clock;
  ScriptedDrawer drawer(clock);
  const Context ctx = Context::background().withCancel();
  // Ends ctx during the first wait. The scripted drawer never opens, so the first reading gives no
  // verdict and the check does reach that wait.
  clock.afterWait = [&] { ctx.cancel(); };
  const DrawerCheck got =
      checkOpening(clock, ctx, std::ref(drawer), kLow, Polarity::OpenHigh, Durations{});
  EXPECT_EQ(Opening::NotKnown, got.opening);
  // A single wait shows that the check stopped there and did not run on to its time limit.
  EXPECT_EQ(1u, clock.waits().size());
}

// A state together with the time since the script began, so that the moment of each change can be
// compared.
struct Published {
  Clock::Duration at;
  DrawerState state;
};

// While open, the drawer is asked every second; it is shown as left open from 5 minutes after it
// opened, not a second earlier, and shown closed as soon as it is seen closed.
TEST(DrawerWatch, LeftOpenFromFiveMinutesUntilClosed) {
  // The left-open time counts from the opening, not from the start of the watch: a drawer already
  // open for 2 minutes is left open 3 minutes into the watch. One that closes at 4 min 59 s was
  // last read open at 4 min 58 s and never gets there.
  struct Case {
    const char* name;
    Clock::Duration closesAt;
    Clock::Duration openedBefore;  // how long it had been open when the watch began
    std::optional<Clock::Duration> firstLeftOpen;
  } cases[] = {
      {"closed after seven minutes", 7min, 0s, 5min},
      {"closed after four minutes", 4min, 0s, std::nullopt},
      {"closed right before five minutes", 5min - 1s, 0s, std::nullopt},
      {"open for two minutes when watched", 7min, 2min, 3min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    ScriptedDrawer drawer(clock);
    drawer.opensAt = 0s;
    drawer.closesAt = c.closesAt;
    std::vector<Published> seen;
    watchOpenDrawer(clock, Context::background(), std::ref(drawer), Polarity::OpenHigh,
                    clock.monotonicNow() - c.openedBefore, Durations{}, [&](const DrawerState& s) {
                      seen.push_back({clock.monotonicNow() - drawer.start, s});
                    });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((DrawerState{kDrawerSensorClosed, false}), seen.back().state);
    // Exact equality works because the closing times are whole seconds and the drawer is read once
    // a second.
    EXPECT_EQ(c.closesAt, seen.back().at);
    std::optional<Clock::Duration> firstLeftOpen;
    // Finds the first left-open state, and checks that no later open state takes it back.
    for (const Published& p : seen) {
      if (p.state.LeftOpen && !firstLeftOpen) firstLeftOpen = p.at;
      if (firstLeftOpen && p.state.Sensor == kDrawerSensorOpen) {
        EXPECT_TRUE(p.state.LeftOpen);
      }
    }
    EXPECT_EQ(c.firstLeftOpen, firstLeftOpen);
    // With no stopFor channel given, each round is one full sleep of the watch interval.
    for (const auto& w : clock.waits()) EXPECT_EQ(Durations{}.drawerWatchEvery, w);
  }
}

TEST(DrawerWatch, ADrawerThatStopsSayingIsNoLongerShown) {
  test::FakeClock clock;
  ScriptedDrawer drawer(clock);
  drawer.opensAt = 0s;
  // Readings come at 1, 2 and 3 s. The first two say open, and the third is silent, which
  // publishes an empty state and ends the watch.
  drawer.silentFrom = 3s;
  std::vector<DrawerState> seen;
  watchOpenDrawer(clock, Context::background(), std::ref(drawer), Polarity::OpenHigh,
                  clock.monotonicNow(), Durations{},
                  [&](const DrawerState& s) { seen.push_back(s); });
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ(kDrawerSensorOpen, seen[1].Sensor);
  EXPECT_EQ(DrawerState{}, seen[2]);
}

// The monitor ties it together: a first pulse on a drawer whose open level is low is checked,
// the level is learned and kept, the opening's entry says it opened, and the state goes from
// open to closed when the drawer closes.
TEST(DrawerMonitor, FirstPulseLearnsThePolarityAndMarksTheEntry) {
  test::FakeClock clock;
  App app;
  ScriptedDrawer drawer(clock);
  drawer.openLevel = kLow;
  drawer.opensAt = 300ms;
  drawer.closesAt = 90s;
  std::mutex mu;
  std::vector<DrawerState> states;
  const JobLog entry{"d1", "drawer", true, "", Timestamp::now(), "local"};
  app.addLog(entry);
  // Each state the drawer was shown in, in order.
  app.setChangeObserver([&] {
    const DrawerState now = app.drawerState();
    std::lock_guard lock(mu);
    if (!now.Sensor.empty() && (states.empty() || states.back() != now)) states.push_back(now);
  });
  // Declared after everything its probe and the observer use, so it is destroyed, and its thread
  // joined, before any of that goes away.
  DrawerMonitor monitor(app, clock, [&](const Context&) { return drawer(); });
  // The drawer opens with a low level, so the closed level before the pulse is high. It opens at
  // 300 ms and is seen at the 400 ms reading.
  monitor.pulsed(entry, kHigh);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().Sensor == kDrawerSensorClosed;
  }));
  // These can be read as soon as the closed state has appeared: handle() stores the level and the
  // entry's text before it publishes open, and closed comes after that.
  EXPECT_EQ(kDrawerOpenLow, app.config().DrawerOpenLevel);
  ASSERT_EQ(1u, app.recent().size());
  EXPECT_EQ(kDrawerOpened, app.recent()[0].Drawer);
  std::lock_guard lock(mu);
  // Neither state is marked left open, as the drawer closes at 90 s, well before 5 minutes.
  EXPECT_EQ((std::vector<DrawerState>{{kDrawerSensorOpen, false}, {kDrawerSensorClosed, false}}),
            states);
}

// A ticket from the service that opens the drawer has no entry of its own: the drawer is shown
// open and then closed when its level is known, and not even asked while it is not.
TEST(DrawerMonitor, APulseInsideAnotherDocumentShowsTheDrawerWhenItsLevelIsKnown) {
  // The first pass has a level already learned, the second has none.
  for (const char* level : {kDrawerOpenHigh, ""}) {
    SCOPED_TRACE(level);
    test::FakeClock clock;
    App app;
    app.updateConfig([&](Config& c) { c.DrawerOpenLevel = level; });
    ScriptedDrawer drawer(clock);
    drawer.opensAt = 300ms;
    drawer.closesAt = 20s;
    std::mutex mu;
    std::vector<DrawerState> states;
    app.setChangeObserver([&] {
      const DrawerState now = app.drawerState();
      std::lock_guard lock(mu);
      if (!now.Sensor.empty() && (states.empty() || states.back() != now)) states.push_back(now);
    });
    // Atomic because the probe runs on the monitor's thread while the test reads the count.
    std::atomic<int> asked = 0;
    DrawerMonitor monitor(app, clock, [&](const Context&) {
      ++asked;
      return drawer();
    });
    monitor.lookAfterPulse();
    if (*level == '\0') {
      // Can be checked at once: without a known level, lookAfterPulse returns before it starts the
      // thread, so no question can follow later.
      EXPECT_EQ(0, asked);
      continue;
    }
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(mu);
      return !states.empty() && states.back().Sensor == kDrawerSensorClosed;
    }));
    // The pulse came without an entry, so the check must not add one to the recent activity.
    EXPECT_TRUE(app.recent().empty());
    std::lock_guard lock(mu);
    EXPECT_EQ((std::vector<DrawerState>{{kDrawerSensorOpen, false}, {kDrawerSensorClosed, false}}),
              states);
  }
}

TEST(DrawerMonitor, APulseOnADrawerThatSaysNothingChangesNothing) {
  test::FakeClock clock;
  App app;
  // A plain int is enough, since with a silent drawer the monitor's thread is never started and
  // the probe runs only on the test's thread.
  int asked = 0;
  DrawerMonitor monitor(app, clock, [&](const Context&) {
    ++asked;
    return kSilent;
  });
  const JobLog entry{"d1", "drawer", true, "", Timestamp::now(), "local"};
  app.addLog(entry);
  EXPECT_EQ(kSilent, monitor.levelNow(Context::background()));
  monitor.pulsed(entry, monitor.levelNow(Context::background()));
  // Both questions are the test's own calls to levelNow; pulsed() returned without asking.
  EXPECT_EQ(2, asked);
  EXPECT_EQ(DrawerState{}, app.drawerState());
  // The entry stays without a verdict, rather than claiming that the drawer did not open.
  EXPECT_EQ("", app.recent()[0].Drawer);
  EXPECT_EQ("", app.config().DrawerOpenLevel);
}

}  // namespace
}  // namespace nubo
