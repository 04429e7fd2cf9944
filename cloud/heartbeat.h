// The parts of the status heartbeat (App::heartbeatLoop, heartbeat.cpp) that are plain
// functions.
#pragma once

#include <string>

#include "core/context.h"

namespace nubo {

struct PrinterStatus;

// The status report: printer name, ok flag and detail, agent version and host name.
std::string statusReportBody(const PrinterStatus& printer, const std::string& hostName);

// The first beat after now on the grid start, start + period, start + 2 period, ...
Context::Clock::time_point nextBeat(Context::Clock::time_point start,
                                    Context::Clock::duration period,
                                    Context::Clock::time_point now);

}  // namespace nubo
