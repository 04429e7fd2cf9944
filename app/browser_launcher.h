// Opens the panel in the user's browser through xdg-open, and reaps the helpers it starts on one
// thread of its own, so no zombie is left behind and no thread outlives the launcher.
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace nubo {

class BrowserLauncher {
 public:
  BrowserLauncher();
  // Stops reaping and joins the thread; a helper still running is left to the system.
  ~BrowserLauncher();
  BrowserLauncher(const BrowserLauncher&) = delete;
  BrowserLauncher& operator=(const BrowserLauncher&) = delete;

  // Starts "xdg-open url" without a shell and without waiting.
  void open(const std::string& url);

 private:
  void reap();

  int wakeFd_ = -1;  // eventfd: a new helper to watch, or the stop
  Mutex mu_;
  std::vector<int> pidFds_ GUARDED_BY(mu_);  // helpers not reaped yet
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_;
};

}  // namespace nubo
