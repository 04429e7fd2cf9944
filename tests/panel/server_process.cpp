/*
 * Runs the panel server program as a child process and takes its port and token from the line it
 * prints, so a test reaches it only over the socket and through /proc. A separate forked client
 * makes one raw exchange under another user id and passes the bytes back as a string. The parser
 * then splits that string into status and body, and an empty string gives status 0.
 */
#include "tests/panel/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "tests/support/forked_child.h"

namespace nubo::testing {

using namespace std::chrono_literals;

ServerProcess::ServerProcess(std::optional<uid_t> uid) {
  std::vector<std::string> argv = {NUBO_PANEL_SERVE};
  if (uid) argv.push_back(std::to_string(*uid));
  if (!server_.start(argv)) return;
  std::optional<std::string> line = server_.lineWith("port=", 10000ms);
  // The token is stored only when both fields parse, so a missing or partial line leaves it empty
  // and running() false. The 63 leaves room for the terminating null.
  char token[64] = {};
  if (line && std::sscanf(line->c_str(), "port=%d token=%63s", &port_, token) == 2) token_ = token;
}

ServerProcess::~ServerProcess() {
  server_.signal(SIGTERM);
  if (!server_.wait(5000ms)) server_.kill();
}

long ServerProcess::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(server_.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of the label; strtol passes over the padding and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

std::string exchangeAs(uid_t uid, int port, const std::string& request) {
  test::ForkedChild client(
      [&]() -> std::string {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          return "";
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return "";
        std::string got(65536, '\0');
        std::size_t size = 0;
        pollfd p{fd, POLLIN, 0};
        // Ends at a full buffer, five seconds of silence or the server's close, keeping what has
        // arrived.
        while (size < got.size() && ::poll(&p, 1, 5000) == 1) {
          ssize_t n = ::recv(fd, got.data() + size, got.size() - size, 0);
          if (n <= 0) break;
          size += static_cast<std::size_t>(n);
        }
        got.resize(size);
        return got;
      },
      uid);
  return client.said(10000ms).value_or("");
}

ClosedReply parseClosedReply(const std::string& bytes) {
  ClosedReply r;
  auto end = bytes.find("\r\n\r\n");
  auto space = bytes.find(' ');
  // The first space must lie in the header, since one found only in the body precedes no status.
  if (end == std::string::npos || space == std::string::npos || space > end) return r;
  r.status = std::atoi(bytes.c_str() + space + 1);
  r.body = bytes.substr(end + 4);
  return r;
}

}  // namespace nubo::testing
