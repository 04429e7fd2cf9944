// The cash drawer's own sensor, read through a two-way printer: the level of pin 3 of the drawer
// kick-out connector (DLE EOT 1, bit 2). Which level means open differs between drawers, so it is
// learned from the first pulse that changes it (the level before the pulse is closed, the one
// after it open) and kept in the configuration. After each local pulse the drawer is asked, for
// Durations::drawerOpenCheck at most, whether it opened; while it is open it is asked every
// Durations::drawerWatchEvery until it closes, and after Durations::drawerLeftOpen it is shown as
// left open. A drawer that never says anything changes nothing: no verdict, no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/app.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/durations.h"
#include "core/mutex.h"

namespace nubo {

// Which sensor level means open.
enum class DrawerPolarity { Unknown, OpenHigh, OpenLow };

// The configuration's text for it (Config::DrawerOpenLevel) and back.
DrawerPolarity polarityOf(const std::string& openLevel);
std::string openLevelOf(DrawerPolarity p);

// Whether the drawer is open at this sensor level; nothing while the polarity is not known.
std::optional<bool> drawerOpenAt(bool high, DrawerPolarity p);

// What a pulse taught: the level that came after it, when it differs from the one before, is the
// open level. Nothing learned when either is missing or they are the same.
DrawerPolarity learnPolarity(std::optional<bool> before, std::optional<bool> after);

// Whether the drawer opened after a pulse.
enum class DrawerOpening {
  Opened,
  NotOpened,
  NotKnown,  // the drawer does not say, or cannot be told from a drawer that was open already
};

// The verdict on a pulse, given the polarity known before it, the sensor level before it and the
// one read now; nothing while it must be asked again (the check's time is not over). A drawer
// seen open is opened, at once. Without a known polarity, a level that changed is open; one that
// did not change is no verdict (a drawer already open reads the same as one that did not open).
std::optional<DrawerOpening> judgeOpening(DrawerPolarity known, std::optional<bool> before,
                                          std::optional<bool> now, bool timeOver);

// The text of the opening's activity entry (JobLog::Drawer); empty for NotKnown.
const char* openingText(DrawerOpening o);

// Asks the drawer's sensor level: true high, false low, nothing when the drawer does not say.
using DrawerProbe = std::function<std::optional<bool>()>;

struct DrawerCheck {
  DrawerOpening opening = DrawerOpening::NotKnown;
  DrawerPolarity polarity = DrawerPolarity::Unknown;  // known before, or learned now
  std::optional<bool> level;                          // the last level read
};

// After a pulse: asks probe every durations.drawerCheckEvery until the drawer is seen open or
// durations.drawerOpenCheck has passed since the start (timed on clock); ends at once when ctx
// does (no verdict).
DrawerCheck checkOpening(Clock& clock, const Context& ctx, const DrawerProbe& probe,
                         std::optional<bool> before, DrawerPolarity known,
                         const Durations& durations);

// While the drawer is open: asks probe every durations.drawerWatchEvery and publishes the state;
// it is left open once durations.drawerLeftOpen has passed since openedAt. Returns when the
// drawer is seen closed or stops saying (the state published last says which), when ctx ends,
// or, when stopFor is given, when a token is taken from it (another pulse to check; the state
// stays as it is).
void watchOpenDrawer(Clock& clock, const Context& ctx, const DrawerProbe& probe,
                     DrawerPolarity polarity, Clock::MonotonicTime openedAt,
                     const Durations& durations,
                     const std::function<void(const DrawerState&)>& publish,
                     OneSlotChannel* stopFor = nullptr);

// Checks each local pulse and watches the drawer while it is open, on a thread of its own
// (started by the first pulse handed to it, joined by the destructor). Publishes the drawer's
// state to app, the verdict into the opening's activity entry, and a polarity learned into the
// configuration.
class DrawerMonitor {
 public:
  DrawerMonitor(App& app, Clock& clock, std::function<std::optional<bool>(const Context&)> probe);
  ~DrawerMonitor();
  DrawerMonitor(const DrawerMonitor&) = delete;
  DrawerMonitor& operator=(const DrawerMonitor&) = delete;

  // The sensor's level now (asked under ctx); nothing when the drawer does not say.
  std::optional<bool> levelNow(const Context& ctx);
  // A pulse went out; entry is its activity entry, before the level read just before it (when
  // the drawer said nothing then, the pulse is not checked).
  void pulsed(JobLog entry, std::optional<bool> before) EXCLUDES(mu_);
  // A document with a drawer pulse in it (a ticket from the service that opens the drawer) has
  // been handed to the printer: once the printer has taken it, a drawer whose open level is known
  // is checked as after a local pulse, without an entry, and watched while it is open. Nothing
  // while the level is not known.
  void lookAfterPulse() EXCLUDES(mu_);
  // The printer was chosen again: the polarity is learned anew, and the state is no longer known.
  void printerChosen() EXCLUDES(mu_);

 private:
  struct Pulse {
    std::optional<JobLog> entry;  // a local opening's; none for a pulse in another document
    std::optional<bool> before;   // none: take the drawer as closed before it
  };
  // Starts the thread if it has not started.
  void startLocked() REQUIRES(mu_);
  void run();
  void handle(const Pulse& pulse);
  DrawerPolarity polarity() const;

  App& app_;
  Clock& clock_;
  const std::function<std::optional<bool>(const Context&)> probe_;
  const Context lifetime_ = Context::background().withCancel();
  OneSlotChannel wake_;

  Mutex mu_;
  std::optional<Pulse> pending_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
  // On the monitor's thread only: when the drawer was first seen open, while it stays open.
  std::optional<Clock::MonotonicTime> openSince_;
};

}  // namespace nubo
