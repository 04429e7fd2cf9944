// The panel's web server: HTTP/1.1 on the loopback port claimed at start-up, every request
// going through the router (LocalHandler). One I/O thread serves all connections; handlers that
// can block run on a small pool owned by the server, so a hung printer or a slow service never
// stalls the panel. Both are joined by shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "core/app.h"
#include "core/mutex.h"
#include "panel/panel_parts.h"

namespace nubo {

class PanelServer {
 public:
  // Serves on an already listening TCP socket (the caller claimed 127.0.0.1:port with
  // SO_REUSEADDR and hands the descriptor over; it becomes the server's). port is used for the
  // allowed Host values.
  PanelServer(PanelParts parts, int listenFd, int port);
  ~PanelServer();  // shuts down if still running
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Serves on a thread of its own; returns at once.
  void start();
  // Stops accepting, closes idle connections and event streams, waits for requests in progress
  // at most limit, then closes everything. Requests still running a blocking handler are cancelled
  // and left unanswered; their threads are joined. Safe to call more than once, never from a
  // handler.
  void shutdown(std::chrono::milliseconds limit);

  struct Core;  // the network side, kept out of this header

 private:
  App& app_;
  std::shared_ptr<Core> core_;
  Mutex shutdownMu_;  // one start or shutdown at a time
  std::thread thread_ GUARDED_BY(shutdownMu_);
};

}  // namespace nubo
