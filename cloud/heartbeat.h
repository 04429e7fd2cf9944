// The status heartbeat: every 30 seconds it checks the printer, shows the result in the panel
// and reports it to the service while paired.
#pragma once

#include <string>

#include "core/channel.h"
#include "core/context.h"

namespace nubo {

struct PrinterStatus;
class App;
class Clock;
class CloudService;
class PrintGate;

// The status report: printer name, ok flag and detail, agent version and host name.
std::string statusReportBody(const PrinterStatus& printer, const std::string& hostName);

// The first beat after now on the grid start, start + period, start + 2 period, ...
Context::Clock::time_point nextBeat(Context::Clock::time_point start,
                                    Context::Clock::duration period,
                                    Context::Clock::time_point now);

class Heartbeat {
 public:
  Heartbeat(App& app, CloudService& cloud, PrintGate& printer, Clock& clock)
      : app_(app), cloud_(cloud), printer_(printer), clock_(clock) {}

  // Beats at once, then on the grid of the period counted from the start, until ctx ends. Reads
  // the time and waits through clock only. A wake-up makes a beat come early, so the service
  // hears at once of a printer plugged in or pulled out; the grid stays as it was.
  void heartbeatLoop(const Context& ctx);
  // Asks for an early beat, at most kEarlyBeatGap after the last one. Never waits; the wake-ups
  // before that beat make one beat.
  void wake() { wake_.offer(); }

 private:
  void beat(const Context& ctx);

  App& app_;
  CloudService& cloud_;
  PrintGate& printer_;
  Clock& clock_;
  OneSlotChannel wake_;
};

// The closest an early beat follows the one before it: a device that comes and goes many times a
// second makes one report a second, not one each time.
inline constexpr std::chrono::milliseconds kEarlyBeatGap{1000};

}  // namespace nubo
