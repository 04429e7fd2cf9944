/*
 * Runs a function in a forked copy of the process and ties the two by a pair of pipes. The child
 * writes its answer, length first, into one and then blocks reading the other, which carries no
 * data: the parent closing its end is the signal to exit. said() collects the answer, and
 * release() closes the pipes and gathers the exit status, with a kill when the child overstays.
 */
#include "tests/support/forked_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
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
  // Groups go first and the user last, since a process that has given up root may no longer change
  // its groups. _exit() skips the exit handlers and stream buffers copied from the test.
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
  // poll() takes a negative timeout as no limit, so a deadline already passed must give 0.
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
  const pid_t pid = ::fork();
  // Each side drops the ends it does not use: a child holding hold[1] would never see the end of
  // hold, nor the parent that of said while it held said[1].
  if (pid == 0) {
    ::close(said[0]);
    ::close(hold[1]);
    childRuns(fn, uid, said[1], hold[0]);
  }
  ::close(said[1]);
  ::close(hold[0]);
  said_ = said[0];
  hold_ = hold[1];
  process_.adopt(pid);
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
      process_.kill();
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
  // The length takes 8 bytes, so "ok" arrives as 10; fewer than the length promises mean the child
  // stopped part-way.
  if (bytes.size() - sizeof size != size) return std::nullopt;
  heard_ = bytes.substr(sizeof size);
  return heard_;
}

std::optional<int> ForkedChild::release(std::chrono::milliseconds limit) {
  // Closing said_ as well frees a child still blocked on writing an answer nobody collected.
  for (int* fd : {&hold_, &said_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  std::optional<int> status = process_.wait(limit);
  if (!status) {
    process_.kill();
    status = process_.wait(limit);
  }
  if (!status || *status < 0 || process_.endedBySignal()) return std::nullopt;
  return status;
}

}  // namespace nubo::test
