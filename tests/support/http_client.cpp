/*
 * Speaks HTTP over a loopback socket and keeps received bytes in pending_ until a read consumes
 * them. fill() is the one place that receives: it waits for the socket up to a deadline and
 * appends what came, and the readers call it until pending_ holds what they need. Bytes past the
 * end of a reply with a known length stay for the next read on the same connection. fill() returns
 * false both on timeout and at the end, and eof_ tells the two apart.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace nubo::testing {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// rawRequest() passes the name with its colon, so "Content-Length-X: 1" is no match.
bool startsWithName(std::string_view line, std::string_view name) {
  return line.size() >= name.size() && sameName(line.substr(0, name.size()), name);
}

}  // namespace

std::string RawReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool RawReply::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    return;
  }
  // A server that stops reading fails a send after a while instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::shutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(left.count()));
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A receive error, such as a reset, counts as the end too.
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::optional<RawReply> Connection::readReply(bool headOnly, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  // The 4 bytes are the CRLF of the last header line and the blank line; what follows is the body
  // or the next reply.
  pending_.erase(0, end + 4);

  RawReply reply;
  auto lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  auto sp = statusLine.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // In "HTTP/1.1 404 Not Found" the first space is at 8, and atoi() reads 404 and stops at the
  // next space. Text that is no number gives 0.
  reply.status = std::atoi(statusLine.c_str() + sp + 1);
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    // The last header line has no CRLF of its own, since head was cut before it.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next + 2;
  }
  if (headOnly || reply.status == 204 || reply.status == 304) return reply;
  if (reply.hasHeader("Content-Length")) {
    std::size_t length = std::strtoull(reply.header("Content-Length").c_str(), nullptr, 10);
    // The head is already consumed here, so after a timeout this reply cannot be read again from
    // its start.
    while (pending_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    reply.body = pending_.substr(0, length);
    pending_.erase(0, length);
  } else {
    while (fill(deadline)) {
    }
    // Without a length only the end of the connection ends the body, so after a timeout the body
    // may be incomplete.
    if (!eof_) return std::nullopt;
    reply.body = std::move(pending_);
    pending_.clear();
  }
  return reply;
}

std::string Connection::readUntil(std::string_view until, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The match may lie in bytes left by an earlier read, in which case nothing is received.
  while (pending_.find(until) == std::string::npos) {
    if (!fill(deadline)) break;
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!fill(deadline)) break;
    pending_.clear();
  }
  return eof_;
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::string>& headers, std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  if (!host.empty()) r.append("Host: ").append(host).append("\r\n");
  bool framed = false;
  for (const auto& h : headers) {
    r.append(h).append("\r\n");
    framed =
        framed || startsWithName(h, "Content-Length:") || startsWithName(h, "Transfer-Encoding:");
  }
  // An empty POST gets "Content-Length: 0" and a GET without a body gets none. A length given
  // among the extra lines is sent as it is, even when it does not match the body.
  if (!framed && (!body.empty() || method == "POST")) {
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  r.append("\r\n").append(body);
  return r;
}

}  // namespace nubo::testing
