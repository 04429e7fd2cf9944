// A raw HTTP/1.1 client over a blocking socket with timeouts, for driving the panel server
// byte for byte (bad input included) without pulling a network library into the tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nubo::testing {

using namespace std::chrono_literals;

struct RawReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value, name without regard to letter case; empty if absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class Connection {
 public:
  explicit Connection(int port);
  ~Connection();
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)), eof_(other.eof_) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer is gone (or has not read for ten seconds).
  bool send(std::string_view bytes);
  // Reads one reply: the body by Content-Length, or to the end of the connection when there is
  // none. headOnly for a reply to HEAD (or a 204). Nothing on timeout or a closed connection.
  std::optional<RawReply> readReply(bool headOnly = false,
                                    std::chrono::milliseconds timeout = 5000ms);
  // Reads until `until` appears in what was received after the headers, or timeout. Returns all
  // received bytes that were not consumed by an earlier read.
  std::string readUntil(std::string_view until, std::chrono::milliseconds timeout = 5000ms);
  // True when the server closes the connection within timeout (bytes sent before are skipped).
  bool waitClosed(std::chrono::milliseconds timeout);
  // Ends the sending side only (the reply can still be read).
  void shutdownSend();
  void close();

 private:
  // Reads what is available within the deadline into pending_. False on end or error.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// A request as bytes: METHOD TARGET HTTP/1.1, Host (unless host is empty), the extra header
// lines ("Name: value"), Content-Length when there is a body (or a POST) and the extra lines
// give no Content-Length or Transfer-Encoding of their own.
std::string rawRequest(std::string_view method, std::string_view target, std::string_view host,
                       const std::vector<std::string>& headers = {}, std::string_view body = {});

}  // namespace nubo::testing
