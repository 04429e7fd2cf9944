// Common set-up of the printer tests: the agent's parts over a fresh folder, and small helpers
// for targets, requests and replies.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "core/app.h"
#include "printer/print_gate.h"
#include "tests/support/agent_parts.h"
#include "tests/support/temp_dir.h"

namespace nubo {

// For failure messages.
inline void PrintTo(const PrinterStatus& s, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(s.Name) << ", " << ::testing::PrintToString(s.Kind) << ", "
      << (s.OK ? "ok" : "not ok") << ", " << ::testing::PrintToString(s.Detail) << "}";
}

// The user "nobody": the tests run as root, whom no permission stops.
inline constexpr uid_t kUnprivileged = 65534;

// Runs fn in a child process as an unprivileged user and returns what it returned; nothing
// when the child could not drop its privileges or did not end normally. fn must not start
// threads.
inline std::optional<std::string> asUnprivilegedUser(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUnprivileged, kUnprivileged, kUnprivileged) ||
        ::setresuid(kUnprivileged, kUnprivileged, kUnprivileged) != 0) {
      ::_exit(2);
    }
    const std::string said = fn();
    for (std::size_t at = 0; at < said.size();) {
      const ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

class PrinterFixture : public ::testing::Test {
 protected:
  std::string inDir(const std::string& name) const { return tmp_.file(name); }

  void choosePrinter(const std::string& target) { parts_.choosePrinter(target); }

  static std::string readAll(const std::string& path) { return test::readWholeFile(path); }

  // Makes a FIFO and opens its reading end (blocking reads) without waiting for a writer.
  int fifoReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
  }

  // A FIFO that no writer has opened yet reads as ended; this waits (at most 10 s) for the first
  // bytes instead.
  static bool waitForBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1 && (p.revents & POLLIN) != 0;
  }

  std::vector<JobLog> recent() { return app.recent(); }

  // Declared in the order they are made.
  test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  test::AgentParts parts_{test::settingsIn(tmp_)};
  App& app = parts_.app;
  PrintGate& printer = parts_.printer;
};

}  // namespace nubo
