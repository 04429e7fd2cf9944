// The one place where the agent receives SIGINT, SIGTERM and SIGHUP (a service manager's stop,
// Ctrl-C, a logout: a graphical session sends SIGHUP after SIGTERM, a closed terminal SIGHUP
// alone), each a quit in order. Made at the very start of the program, before any thread exists, so
// every thread inherits the blocked signals and none of them is ever interrupted by one.
#pragma once

#include <thread>

namespace nubo {

class QuitSignals {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and opens their descriptor.
  QuitSignals();
  ~QuitSignals();  // stops the watch if it runs
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Waits for a quit signal; returns its number (0 when the wait itself failed).
  int waitForQuit();

  // During the quit: a further SIGINT or SIGTERM ends the process at once (status 128 + signal),
  // for a user who does not want to wait; a SIGHUP is taken and changes nothing (a logout sends it
  // right after SIGTERM). stopWatching() ends the watch and joins its thread.
  void watchForSecondSignal();
  void stopWatching();

 private:
  int signalFd_ = -1;
  int stopFd_ = -1;  // eventfd: stopWatching()
  std::thread watcher_;
};

}  // namespace nubo
