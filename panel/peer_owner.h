// Who is at the other end of a loopback connection. Any program of any user of this computer can
// connect to the panel's port; the kernel's socket diagnostics tell which user owns the
// connecting socket, so the panel can serve its own user only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace nubo {

class PeerOwners {
 public:
  // Opens the diagnostics socket; without it every lookup answers nothing.
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // The user owning the socket at the other end of the connected TCP socket fd, when that end is
  // on this computer and still held by a program. Nothing when the kernel cannot tell: the peer
  // is elsewhere or has already closed its socket (a closed socket has no owner left; the kernel
  // reports such sockets as root's, which must not pass), or there are no socket diagnostics.
  // Not thread-safe: one caller at a time.
  std::optional<uid_t> ownerOfPeer(int fd);

  // Whether the diagnostics answer at all (looked up on the listening socket listenFd).
  bool works(int listenFd);

  // The user owning the socket that takes connections to 127.0.0.1:port: one listening on that
  // address, on every IPv4 address, or on every address of an IPv6 socket that takes IPv4 too.
  // Nothing when no socket listens there or the kernel cannot tell.
  std::optional<uid_t> ownerOfLoopbackListener(std::uint16_t port);

 private:
  enum class Match {
    Exact,     // the socket with exactly these two ends
    Listener,  // the listening socket the kernel would hand a connection to ownAddr:ownPort
  };
  // The owner of the TCP socket whose own address is ownAddr:ownPort and whose remote is
  // remoteAddr:remotePort (ports in host order).
  std::optional<uid_t> lookUp(int family, const void* ownAddr, std::uint16_t ownPort,
                              const void* remoteAddr, std::uint16_t remotePort,
                              Match match = Match::Exact);

  int netlink_ = -1;
  std::uint32_t sequence_ = 0;
};

}  // namespace nubo
