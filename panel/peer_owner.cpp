#include "panel/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nubo {

namespace {

struct Endpoint {
  int family = AF_UNSPEC;
  const void* addr = nullptr;
  std::uint16_t port = 0;  // host order
};

Endpoint endpointOf(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    e = {AF_INET, &in.sin_addr, ntohs(in.sin_port)};
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    e = {AF_INET6, &in6.sin6_addr, ntohs(in6.sin6_port)};
  }
  return e;
}

// ::ffff:a.b.c.d, the IPv6 form of an IPv4 address.
in6_addr v4Mapped(const in_addr& v4) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(&out.s6_addr[12], &v4, sizeof v4);
  return out;
}

std::size_t addrSize(int family) {
  return family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
}

}  // namespace

PeerOwners::PeerOwners() {
  netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

PeerOwners::~PeerOwners() {
  if (netlink_ >= 0) ::close(netlink_);
}

std::optional<uid_t> PeerOwners::ownerOfPeer(int fd) {
  sockaddr_storage peer{}, local{};
  socklen_t peerLen = sizeof peer, localLen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return std::nullopt;
  }
  Endpoint p = endpointOf(peer), l = endpointOf(local);
  if (p.family == AF_UNSPEC || p.family != l.family) return std::nullopt;
  // The peer's socket is the one whose own address is the peer's and whose remote is ours.
  if (auto owner = lookUp(p.family, p.addr, p.port, l.addr, l.port)) return owner;
  if (p.family != AF_INET) return std::nullopt;
  // A client with an IPv6 socket reaches our IPv4 socket through the v4-mapped address
  // (::ffff:127.0.0.1, the default of some runtimes): its socket is listed among the IPv6 ones,
  // with both ends in that form.
  const in6_addr peerMapped = v4Mapped(*static_cast<const in_addr*>(p.addr));
  const in6_addr localMapped = v4Mapped(*static_cast<const in_addr*>(l.addr));
  return lookUp(AF_INET6, &peerMapped, p.port, &localMapped, l.port);
}

bool PeerOwners::works(int listenFd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  Endpoint l = endpointOf(local);
  if (l.family == AF_UNSPEC) return false;
  static const in6_addr any{};
  return lookUp(l.family, l.addr, l.port, &any, 0).has_value();
}

std::optional<uid_t> PeerOwners::ownerOfLoopbackListener(std::uint16_t port) {
  // The kernel looks a listener up as it does for a new connection, so a socket listening on
  // every address is found through the loopback address too.
  const in_addr loopback{htonl(INADDR_LOOPBACK)};
  static const in_addr any4{};
  if (auto owner = lookUp(AF_INET, &loopback, port, &any4, 0, Match::Listener)) return owner;
  const in6_addr loopbackMapped = v4Mapped(loopback);
  static const in6_addr any6{};
  return lookUp(AF_INET6, &loopbackMapped, port, &any6, 0, Match::Listener);
}

std::optional<uid_t> PeerOwners::lookUp(int family, const void* ownAddr, std::uint16_t ownPort,
                                        const void* remoteAddr, std::uint16_t remotePort,
                                        Match match) {
  if (netlink_ < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its exact addresses
  message.header.nlmsg_seq = ++sequence_;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(ownPort);
  id.idiag_dport = htons(remotePort);
  std::memcpy(id.idiag_src, ownAddr, addrSize(family));
  std::memcpy(id.idiag_dst, remoteAddr, addrSize(family));
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

  // The kernel answers within the send, so the answer is already queued; an answer to an
  // earlier question that was given up on is skipped by its sequence number.
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t n = ::recv(netlink_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence_) continue;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;  // NLMSG_ERROR: no such socket, or no diagnostics for TCP
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const inet_diag_sockid& got = found->id;
      bool same = got.idiag_sport == id.idiag_sport && got.idiag_dport == id.idiag_dport &&
                  std::memcmp(got.idiag_src, id.idiag_src, addrSize(family)) == 0 &&
                  std::memcmp(got.idiag_dst, id.idiag_dst, addrSize(family)) == 0;
      // A listener found for an address may be bound to every address, in either family.
      if (match == Match::Listener) {
        same = got.idiag_sport == id.idiag_sport && found->idiag_state == TCP_LISTEN;
      }
      // A socket no program holds any more (closed, lingering in FIN-WAIT or TIME-WAIT) has
      // no inode, and the kernel gives it uid 0.
      if (!same || found->idiag_inode == 0) return std::nullopt;
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
}

}  // namespace nubo
