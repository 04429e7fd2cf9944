#include "tests/support/forked_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace nubo::test {

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the child does after the fork; never returns.
[[noreturn]] void childRuns(const std::function<std::string()>& fn, std::optional<uid_t> uid,
                            int said, int hold) {
  if (uid && (::setgroups(0, nullptr) != 0 || ::setresgid(*uid, *uid, *uid) != 0 ||
              ::setresuid(*uid, *uid, *uid) != 0)) {
    ::_exit(2);
  }
  std::string words;
  try {
    words = fn();
  } catch (...) {
    // Never back into the test's own code: this process is a copy of it.
    ::_exit(4);
  }
  const std::uint64_t size = words.size();
  if (!writeAll(said, reinterpret_cast<const char*>(&size), sizeof size) ||
      !writeAll(said, words.data(), words.size())) {
    ::_exit(3);
  }
  ::close(said);
  char c;
  for (ssize_t n; (n = ::read(hold, &c, 1)) != 0;) {
    if (n < 0 && errno != EINTR) break;
  }
  ::_exit(0);
}

int millisLeft(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

}  // namespace

ForkedChild::ForkedChild(const std::function<std::string()>& fn, std::optional<uid_t> uid) {
  int said[2], hold[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return;
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(said[0]);
    ::close(said[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(said[0]);
    ::close(hold[1]);
    childRuns(fn, uid, said[1], hold[0]);
  }
  ::close(said[1]);
  ::close(hold[0]);
  said_ = said[0];
  hold_ = hold[1];
  if (pid_ > 0) pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // Without it no wait could have a limit: better no child than one the test cannot time.
  if (pid_ > 0 && pidFd_ < 0) {
    ::kill(pid_, SIGKILL);
    release();
  }
}

ForkedChild::~ForkedChild() {
  release();
}

std::optional<std::string> ForkedChild::said(std::chrono::milliseconds limit) {
  if (listened_) return heard_;
  listened_ = true;
  if (said_ < 0) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  char buf[4096];
  for (;;) {
    pollfd p{said_, POLLIN, 0};
    const int ready = ::poll(&p, 1, millisLeft(until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Silent for too long: a hang, not an answer.
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      break;
    }
    const ssize_t n = ::read(said_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(said_);
  said_ = -1;
  std::uint64_t size = 0;
  if (bytes.size() < sizeof size) return std::nullopt;
  std::copy_n(bytes.data(), sizeof size, reinterpret_cast<char*>(&size));
  if (bytes.size() - sizeof size != size) return std::nullopt;
  heard_ = bytes.substr(sizeof size);
  return heard_;
}

std::optional<int> ForkedChild::release(std::chrono::milliseconds limit) {
  if (hold_ >= 0) {
    ::close(hold_);
    hold_ = -1;
  }
  if (said_ >= 0) {
    ::close(said_);
    said_ = -1;
  }
  if (pid_ > 0) {
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      const auto until = std::chrono::steady_clock::now() + limit;
      int ready;
      do {
        ready = ::poll(&p, 1, millisLeft(until));
      } while (ready < 0 && errno == EINTR);
      if (ready != 1) ::kill(pid_, SIGKILL);
    }
    int raw = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &raw, 0);
    } while (got < 0 && errno == EINTR);
    if (got == pid_ && WIFEXITED(raw)) status_ = WEXITSTATUS(raw);
    // The number may belong to another process from now on.
    pid_ = -1;
  }
  if (pidFd_ >= 0) {
    ::close(pidFd_);
    pidFd_ = -1;
  }
  return status_;
}

}  // namespace nubo::test
