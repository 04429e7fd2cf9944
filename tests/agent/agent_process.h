// Runs the agent binary as a child process for tests, and speaks plain HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace nubo::testing {

struct ProcessResult {
  int status = -1;  // exit status (128 + the signal's number), or -1 when it did not end in time
  bool bySignal = false;  // a signal ended it, rather than an exit of its own
  std::string out;
  std::string err;
};

// The agent binary as a child process, its standard output and errors kept in files.
class AgentProcess {
 public:
  // Starts the binary with args; env entries replace or add variables (an empty value unsets).
  // outFd, when >= 0, becomes its standard output instead of the file (a terminal, say).
  AgentProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
               int outFd = -1);
  ~AgentProcess();  // kills the process if it still runs

  // Waits for the process to end; returns its result (status -1 after the limit).
  ProcessResult wait(std::chrono::milliseconds limit);
  bool signal(int sig) { return child_.signal(sig); }
  void kill() { child_.kill(); }
  pid_t pid() const { return child_.pid(); }

 private:
  test::TempDir outputs_;
  test::ChildProcess child_;
};

// Runs to completion.
ProcessResult runAgent(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

struct HttpReply {
  int status = 0;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port; headers are sent as given.
std::optional<HttpReply> httpRequest(int port, const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body = "");

// A connection to 127.0.0.1:port; -1 when none could be made.
int connectTo(int port);

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit);

}  // namespace nubo::testing
