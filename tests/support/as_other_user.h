// Running a piece of a test as another account of this computer: the tests run as root, whom no
// permission stops, so a refusal of the system has to be met by somebody else.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace nubo::test {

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

}  // namespace nubo::test
