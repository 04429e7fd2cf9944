/*
 * Turns raw sensor levels into a verdict on a drawer pulse and into the drawer state that the app
 * shows. The functions up to openingText are plain rules, checkOpening and watchOpenDrawer apply
 * them in timed loops, and DrawerMonitor runs those loops on its own thread. A caller leaves a
 * pulse in pending_ under mu_ and then offers a token to wake_; run() takes the pulse, handle()
 * checks it, and a drawer left open is watched until it closes, falls silent or another token
 * comes. openSince_ is touched by that thread alone and so needs no lock.
 */
#include "printer/drawer_sensor.h"

#include <algorithm>
#include <utility>

#include "core/log.h"

namespace nubo {

DrawerPolarity polarityOf(const std::string& openLevel) {
  if (openLevel == kDrawerOpenHigh) return DrawerPolarity::OpenHigh;
  if (openLevel == kDrawerOpenLow) return DrawerPolarity::OpenLow;
  return DrawerPolarity::Unknown;
}

std::string openLevelOf(DrawerPolarity p) {
  switch (p) {
    case DrawerPolarity::OpenHigh:
      return kDrawerOpenHigh;
    case DrawerPolarity::OpenLow:
      return kDrawerOpenLow;
    case DrawerPolarity::Unknown:
      break;
  }
  return "";
}

std::optional<bool> drawerOpenAt(bool high, DrawerPolarity p) {
  if (p == DrawerPolarity::Unknown) return std::nullopt;
  // The drawer is open when level and polarity agree: a low level under OpenLow compares false ==
  // false, which is true.
  return high == (p == DrawerPolarity::OpenHigh);
}

DrawerPolarity learnPolarity(std::optional<bool> before, std::optional<bool> after) {
  if (!before || !after || *before == *after) return DrawerPolarity::Unknown;
  return *after ? DrawerPolarity::OpenHigh : DrawerPolarity::OpenLow;
}

std::optional<DrawerOpening> judgeOpening(DrawerPolarity known, std::optional<bool> before,
                                          std::optional<bool> now, bool timeOver) {
  if (!before) return DrawerOpening::NotKnown;
  if (known != DrawerPolarity::Unknown) {
    // Open when pulsed: what the pulse was for is so, whoever closes it next.
    if (*drawerOpenAt(*before, known)) return DrawerOpening::Opened;
    // This comes before the timeOver test, so a drawer first seen open in the last reading still
    // counts as opened.
    if (now && *drawerOpenAt(*now, known)) return DrawerOpening::Opened;
    if (!timeOver) return std::nullopt;
    // Silence at the end does not prove a closed drawer, so NotOpened needs a closed level
    // actually read.
    return now ? DrawerOpening::NotOpened : DrawerOpening::NotKnown;
  }
  if (now && *now != *before) return DrawerOpening::Opened;
  if (!timeOver) return std::nullopt;
  return DrawerOpening::NotKnown;
}

const char* openingText(DrawerOpening o) {
  switch (o) {
    case DrawerOpening::Opened:
      return kDrawerOpened;
    case DrawerOpening::NotOpened:
      return kDrawerNotOpened;
    case DrawerOpening::NotKnown:
      break;
  }
  return "";
}

DrawerCheck checkOpening(Clock& clock, const Context& ctx, const DrawerProbe& probe,
                         std::optional<bool> before, DrawerPolarity known,
                         const Durations& durations) {
  DrawerCheck out{DrawerOpening::NotKnown, known, std::nullopt};
  if (!before) return out;
  const auto start = clock.monotonicNow();
  for (;;) {
    out.level = probe();
    // Measured after the probe, so the time its answer took counts toward the limit.
    const auto spent = clock.monotonicNow() - start;
    const bool over = spent >= durations.drawerOpenCheck;
    if (auto verdict = judgeOpening(known, before, out.level, over)) {
      out.opening = *verdict;
      if (known == DrawerPolarity::Unknown && *verdict == DrawerOpening::Opened) {
        out.polarity = learnPolarity(before, out.level);
      }
      return out;
    }
    // Positive here, because judgeOpening always gives a verdict once over is true. The shorter of
    // the two waits puts the last reading at the limit: with 150 ms left and a step of 200 ms, it
    // sleeps 150 ms.
    const Clock::Duration left = durations.drawerOpenCheck - spent;
    if (!clock.sleepFor(ctx, std::min<Clock::Duration>(durations.drawerCheckEvery, left))) {
      out.opening = DrawerOpening::NotKnown;
      return out;
    }
  }
}

void watchOpenDrawer(Clock& clock, const Context& ctx, const DrawerProbe& probe,
                     DrawerPolarity polarity, Clock::MonotonicTime openedAt,
                     const Durations& durations,
                     const std::function<void(const DrawerState&)>& publish,
                     OneSlotChannel* stopFor) {
  // Each round waits first and asks afterwards, since handle() has only just read the level.
  for (;;) {
    if (stopFor != nullptr) {
      if (clock.waitFor(*stopFor, ctx, durations.drawerWatchEvery) !=
          OneSlotChannel::WaitResult::Timeout) {
        return;
      }
    } else if (!clock.sleepFor(ctx, durations.drawerWatchEvery)) {
      return;
    }
    const std::optional<bool> level = probe();
    // Silence and an unknown polarity end up the same here: no open or closed can be told, so the
    // watch ends with an empty state.
    const std::optional<bool> open = level ? drawerOpenAt(*level, polarity) : std::nullopt;
    if (!open) {
      publish(DrawerState{});
      return;
    }
    if (!*open) {
      publish(DrawerState{kDrawerSensorClosed, false});
      return;
    }
    publish(DrawerState{kDrawerSensorOpen,
                        clock.monotonicNow() - openedAt >= durations.drawerLeftOpen});
  }
}

DrawerMonitor::DrawerMonitor(App& app, Clock& clock,
                             std::function<std::optional<bool>(const Context&)> probe)
    : app_(app), clock_(clock), probe_(std::move(probe)) {}

DrawerMonitor::~DrawerMonitor() {
  // Cancelled first, so that the thread's waits end and the join below can return. The join is
  // made without mu_, because run() takes mu_ in each turn and could otherwise never finish.
  lifetime_.cancel();
  std::thread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

std::optional<bool> DrawerMonitor::levelNow(const Context& ctx) {
  return probe_(ctx);
}

void DrawerMonitor::pulsed(JobLog entry, std::optional<bool> before) {
  if (!before) return;
  {
    MutexLock lock(mu_);
    // Only one pulse waits at a time, so a newer one replaces one not yet taken. It is stored
    // before the token is offered, so the thread finds it when it wakes.
    pending_ = Pulse{std::move(entry), before};
    startLocked();
  }
  wake_.offer();
}

void DrawerMonitor::lookAfterPulse() {
  if (polarity() == DrawerPolarity::Unknown) return;
  {
    MutexLock lock(mu_);
    // A local opening waiting to be checked covers this pulse too.
    if (!pending_) pending_ = Pulse{std::nullopt, std::nullopt};
    startLocked();
  }
  wake_.offer();
}

void DrawerMonitor::startLocked() {
  // Called with mu_ held, so two pulses at once cannot start two threads.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

void DrawerMonitor::printerChosen() {
  if (!app_.config().DrawerOpenLevel.empty()) {
    app_.updateConfig([](Config& c) { c.DrawerOpenLevel.clear(); });
  }
  app_.setDrawerState({});
}

DrawerPolarity DrawerMonitor::polarity() const {
  return polarityOf(app_.config().DrawerOpenLevel);
}

void DrawerMonitor::run() {
  const DrawerProbe probe = [this] { return probe_(lifetime_); };
  const auto publish = [this](const DrawerState& s) { app_.setDrawerState(s); };
  try {
    while (!lifetime_.done()) {
      std::optional<Pulse> pulse;
      {
        // Held only to take the pulse: a check can last as long as drawerOpenCheck, and callers of
        // pulsed() must not wait for it.
        MutexLock lock(mu_);
        pulse = std::exchange(pending_, std::nullopt);
      }
      if (pulse) {
        handle(*pulse);
      } else if (openSince_) {
        watchOpenDrawer(clock_, lifetime_, probe, polarity(), *openSince_, app_.durations(),
                        publish, &wake_);
        // Still shown as open means that the watch was interrupted, not that the drawer closed.
        // The opening time is then kept, so the left-open time goes on counting.
        if (app_.drawerState().Sensor != kDrawerSensorOpen) openSince_.reset();
      } else if (wake_.wait(lifetime_) == OneSlotChannel::WaitResult::Done) {
        return;
      }
    }
  } catch (const std::exception& e) {
    // An exception that leaves a thread's function terminates the process, so it is logged here
    // and the loop ends.
    logf("cajón: %v", std::string(e.what()));
  }
}

void DrawerMonitor::handle(const Pulse& pulse) {
  const DrawerProbe probe = [this] { return probe_(lifetime_); };
  const DrawerPolarity known = polarity();
  std::optional<bool> before = pulse.before;
  if (!before) {
    // A pulse inside another document: its question waits in the printer's queue behind that
    // document, so its answer comes once the printer has taken it; the check's time starts then.
    if (known == DrawerPolarity::Unknown || !probe()) return;
    // OpenLow gives true (high) and OpenHigh gives false (low).
    before = known == DrawerPolarity::OpenLow;  // the closed level
  }
  const DrawerCheck check = checkOpening(clock_, lifetime_, probe, before, known, app_.durations());
  // The owner is being destroyed: a check cut short says nothing about the drawer, so nothing is
  // published.
  if (lifetime_.done()) return;
  if (check.polarity != known) {
    app_.updateConfig([&](Config& c) { c.DrawerOpenLevel = openLevelOf(check.polarity); });
    logf("cajón: su sensor dice abierto con nivel %s",
         check.polarity == DrawerPolarity::OpenHigh ? "alto" : "bajo");
  }
  if (const char* text = openingText(check.opening); pulse.entry && *text != '\0') {
    JobLog entry = *pulse.entry;
    entry.Drawer = text;
    app_.replaceLog(std::move(entry));
  }
  // Uses the polarity from the check, so the pulse that teaches the level can already show the
  // drawer as open.
  const std::optional<bool> open =
      check.level ? drawerOpenAt(*check.level, check.polarity) : std::nullopt;
  if (!open || !*open) {
    openSince_.reset();
    app_.setDrawerState(open ? DrawerState{kDrawerSensorClosed, false} : DrawerState{});
    return;
  }
  // Set only once per opening: another pulse on a drawer that is still open does not restart the
  // left-open time.
  if (!openSince_) openSince_ = clock_.monotonicNow();
  app_.setDrawerState(DrawerState{
      kDrawerSensorOpen, clock_.monotonicNow() - *openSince_ >= app_.durations().drawerLeftOpen});
}

}  // namespace nubo
