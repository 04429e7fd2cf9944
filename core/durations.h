// The waits of the product. They are constants of the agent; the code takes them from here so
// tests can run the loops at a fraction of real time.
#pragma once

#include <chrono>

namespace nubo {

struct Durations {
  using ms = std::chrono::milliseconds;
  ms unpairedWait{3000};         // job loop, while not paired
  ms backoffStart{2000};         // first wait after a failed poll
  ms backoffDoubleBelow{30000};  // the wait doubles while below this (so it tops out at 32 s)
  ms resultRetryPause{1000};     // between attempts to post a job result
  ms heartbeatPeriod{30000};     // printer check and status report
  ms requestLimit{40000};        // overall limit of one request to the service
  ms pairLimit{20000};           // a pairing attempt from the panel
  ms drawerPinLimit{10000};      // sending the drawer pin from the panel
  ms streamKeepAlive{20000};     // comment line on an idle event stream
  ms headerReadLimit{5000};      // reading a request's header on the panel server
  ms bodyReadLimit{10000};       // reading an admitted request's body, from the end of its header
  ms shutdownLimit{2000};        // graceful shutdown of the panel server
  ms handOverLimit{3000};        // asking a running agent to show its panel
  ms resultGrace{2000};          // at the quit, for a job result being posted
  ms printerStopLimit{500};      // at the quit, for a document being written
  ms drawerOpenCheck{2000};      // after a pulse, for a drawer with a sensor to say it opened
  ms drawerCheckEvery{200};      // how often the drawer is asked during that check
  ms drawerWatchEvery{1000};     // how often an open drawer is asked whether it has closed
  ms drawerLeftOpen{300000};     // an open drawer is shown as left open after this
};

}  // namespace nubo
