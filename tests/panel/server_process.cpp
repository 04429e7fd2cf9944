#include "tests/panel/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace nubo::testing {

namespace {

using namespace std::chrono_literals;

bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// Waits for the child to end, for at most limit; kills it after that.
void reap(pid_t pid, std::chrono::milliseconds limit) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  ::waitpid(pid, nullptr, 0);
}

// Reads into out until the end of fd or the deadline; with untilLine, only until a line end.
void readAll(int fd, std::string& out, std::chrono::milliseconds limit, bool untilLine = false) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
    if (untilLine && out.find('\n') != std::string::npos) return;
  }
}

}  // namespace

ServerProcess::ServerProcess(std::optional<uid_t> uid) {
  std::string program = NUBO_PANEL_SERVE;
  std::string user = uid ? std::to_string(*uid) : "";
  char* argv[] = {program.data(), uid ? user.data() : nullptr, nullptr};
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stop_ = in[1];
  std::string line;
  readAll(out[0], line, 10000ms, true);
  ::close(out[0]);
  char token[64] = {};
  if (std::sscanf(line.c_str(), "port=%d token=%63s", &port_, token) == 2) token_ = token;
}

ServerProcess::~ServerProcess() {
  if (stop_ >= 0) ::close(stop_);
  if (pid_ > 0) reap(pid_, 5000ms);
}

long ServerProcess::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string exchangeAs(uid_t uid, int port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (!becomeUser(uid)) ::_exit(3);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) ::_exit(5);
    char buf[65536];
    std::size_t got = 0;
    pollfd p{fd, POLLIN, 0};
    while (got < sizeof buf && ::poll(&p, 1, 5000) == 1) {
      ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    (void)::write(out[1], buf, got);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string bytes;
  if (pid > 0) readAll(out[0], bytes, 10000ms);
  ::close(out[0]);
  if (pid > 0) reap(pid, 1000ms);
  return bytes;
}

ClosedReply parseClosedReply(const std::string& bytes) {
  ClosedReply r;
  auto end = bytes.find("\r\n\r\n");
  auto space = bytes.find(' ');
  if (end == std::string::npos || space == std::string::npos || space > end) return r;
  r.status = std::atoi(bytes.c_str() + space + 1);
  r.body = bytes.substr(end + 4);
  return r;
}

}  // namespace nubo::testing
