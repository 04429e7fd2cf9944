// Child processes for the tests: the simulated service, a TLS server, the openssl tool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::test {

// A program running beside the test, its standard output readable line by line. Stopped (and
// waited for) when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // argv[0] is looked up in PATH unless it holds a "/". quiet throws its errors away.
  bool start(const std::vector<std::string>& argv, bool quiet = false);
  // The first line of output, from here on, that contains marker; nothing when the program
  // says no such line within limit.
  std::optional<std::string> lineWith(std::string_view marker, std::chrono::milliseconds limit);
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

// Runs a program to its end with its output and errors thrown away; its exit status, -1 when it
// could not be run or did not exit normally.
int runProgram(const std::vector<std::string>& argv);

}  // namespace nubo::test
