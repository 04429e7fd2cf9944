// A panel server in a process of its own, for what a test cannot see from inside the server's
// process: its resident memory apart from the test's (and from what earlier tests left in the
// allocator), and a server or a client that runs as another user.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace nubo::testing {

class ServerProcess {
 public:
  // Starts a fresh server process (panel_serve.cpp), as uid (group and user) when one is given.
  // running() tells whether it came up.
  explicit ServerProcess(std::optional<uid_t> uid = std::nullopt);
  // Tells the server to shut down (SIGTERM) and waits for it; kills it when it has not ended
  // within five seconds.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool running() const { return !token_.empty(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The server's resident memory in KiB; -1 when it cannot be read.
  long residentKiB() const;

 private:
  test::ChildProcess server_;
  int port_ = 0;
  std::string token_;
};

// Connects to port from a child process running as uid, sends request and returns every byte
// received until the server closes the connection (at most 64 KiB, within five seconds); nothing
// when the child could not connect or become uid.
std::string exchangeAs(uid_t uid, int port, const std::string& request);

// Status and body of a whole reply as exchangeAs returns it (connection closed after it).
struct ClosedReply {
  int status = 0;
  std::string body;
};
ClosedReply parseClosedReply(const std::string& bytes);

}  // namespace nubo::testing
