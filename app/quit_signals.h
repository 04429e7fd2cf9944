// The one place where the agent receives SIGINT and SIGTERM (a logout, a service manager's stop,
// Ctrl-C). Made at the very start of the program, before any thread exists, so every thread
// inherits the blocked signals and none of them is ever interrupted by one.
#pragma once

#include <thread>

namespace nubo {

class QuitSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and opens their descriptor.
  QuitSignals();
  ~QuitSignals();  // stops the watch if it runs
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Waits for a quit signal; returns its number (0 when the wait itself failed).
  int waitForQuit();

  // During the quit: a further signal ends the process at once (status 128 + signal), for a user
  // who does not want to wait. stopWatching() ends the watch and joins its thread.
  void watchForSecondSignal();
  void stopWatching();

 private:
  int signalFd_ = -1;
  int stopFd_ = -1;  // eventfd: stopWatching()
  std::thread watcher_;
};

}  // namespace nubo
