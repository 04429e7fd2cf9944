// Runs the agent binary as a child process for tests, and speaks plain HTTP to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nubo::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not end in time
  std::string out;
  std::string err;
};

class AgentProcess {
 public:
  // Starts the binary with args; env entries replace or add variables (an empty value unsets).
  AgentProcess(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
  ~AgentProcess();  // kills the process if it still runs

  // Waits for the process to end; returns its result (status -1 after the limit).
  ProcessResult wait(std::chrono::milliseconds limit);
  void kill();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
};

// Runs to completion.
ProcessResult runAgent(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port; headers are sent as given.
std::optional<HttpReply> httpRequest(int port, const std::string& method, const std::string& target,
                                     const std::vector<std::string>& headers,
                                     const std::string& body = "");

// Waits until something accepts connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds limit);

std::string readText(const std::string& path);
std::string makeTempDir();

}  // namespace nubo::testing
