// Child processes for the tests: the agent binary, the simulated service, a TLS server, the
// openssl tool. The one place where tests start programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo::test {

// How a program is started. Its standard input is always /dev/null: no test types into a program,
// and one that read the terminal a test runs in would take the developer's keystrokes.
struct ChildOptions {
  // Over the test's own environment: a variable set to the value, or removed when it is empty.
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: the test's own
  // Standard output: the descriptor outFd when it is >= 0 (a terminal, say), else the file at
  // outPath (made or emptied), else a pipe read through lineWith().
  int outFd = -1;
  std::string outPath;
  // Standard error: the file at errPath (made or emptied; "/dev/null" throws it away), else the
  // test's own.
  std::string errPath;
};

// A program running beside the test. Stopped with SIGTERM (and waited for) when the object goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  // argv[0] is looked up in PATH unless it holds a "/". The program starts with the default
  // signal mask and dispositions, whatever the test has set. False when it could not start.
  bool start(const std::vector<std::string>& argv, const ChildOptions& options);
  // Output to a pipe; quiet throws the errors away.
  bool start(const std::vector<std::string>& argv, bool quiet = false);
  // Takes over a child that this process made itself (ForkedChild): the waits, the signals and the
  // stop work on it as on a program started here; it has no output to read. False (and the child
  // stopped) when it cannot be followed.
  bool adopt(pid_t pid);

  // The first line of output, from here on, that contains marker; nothing when the program
  // says no such line within limit.
  std::optional<std::string> lineWith(std::string_view marker, std::chrono::milliseconds limit);

  // Waits up to limit for the program to end: its exit status, 128 + the signal's number when a
  // signal ended it, nothing while it still runs. Once it has ended, every call gives the status.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends sig; false when no program runs (or one has ended and been waited for).
  bool signal(int sig);
  // SIGKILL and the wait: ends it at once.
  void kill();
  // SIGTERM, the wait, and the pipe closed.
  void stop();

  // -1 before the start and once the program has been waited for.
  pid_t pid() const { return pid_; }
  // After the wait: whether a signal ended it rather than an exit of its own (which may also have
  // a status above 128).
  bool endedBySignal() const { return signalled_; }

 private:
  void reap(int sig);

  pid_t pid_ = -1;
  int pidFd_ = -1;  // readable once the program has ended
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
  bool signalled_ = false;
};

// Runs a program to its end with its output and errors thrown away; its exit status, -1 when it
// could not be run or did not exit normally.
int runProgram(const std::vector<std::string>& argv);

}  // namespace nubo::test
