#include "panel/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tests/support/as_other_user.h"
#include "tests/support/forked_child.h"

namespace nubo {
namespace {

// A listening socket on 127.0.0.1 and the accepted ends of connections made to it.
class Loopback {
 public:
  Loopback() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr_.sin_family = AF_INET;
    addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr_;
    ok_ = listen_ >= 0 && ::bind(listen_, reinterpret_cast<sockaddr*>(&addr_), len) == 0 &&
          ::listen(listen_, 8) == 0 &&
          ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr_), &len) == 0;
  }
  ~Loopback() {
    if (listen_ >= 0) ::close(listen_);
  }

  bool ok() const { return ok_; }
  int listenFd() const { return listen_; }
  // A client socket connected to the listener: an IPv4 one, or with mapped an IPv6 one to
  // ::ffff:127.0.0.1, as a dual-stack runtime makes it.
  int connectNew(bool mapped = false) const {
    int fd = ::socket(mapped ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    if (mapped) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = addr_.sin_port;
      to.sin6_addr.s6_addr[10] = 0xff;
      to.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&to.sin6_addr.s6_addr[12], &addr_.sin_addr, sizeof addr_.sin_addr);
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    } else {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    }
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int acceptNext() const { return ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int listen_ = -1;
  sockaddr_in addr_{};
  bool ok_ = false;
};

TEST(PeerOwners, TellsWhoseProgramIsAtTheOtherEnd) {
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 client to ::ffff:127.0.0.1" : "IPv4 client");
    Loopback lo;
    ASSERT_TRUE(lo.ok());
    PeerOwners owners;
    EXPECT_TRUE(owners.works(lo.listenFd()));

    int mine = lo.connectNew(mapped);
    ASSERT_GE(mine, 0);
    int served = lo.acceptNext();
    ASSERT_GE(served, 0);
    EXPECT_EQ(owners.ownerOfPeer(served), ::geteuid());
    // Our own end, seen from the client: the listener's accepted socket is ours as well.
    if (!mapped) {
      EXPECT_EQ(owners.ownerOfPeer(mine), ::geteuid());
    }

    // A client closed before its connection is looked at has no owner left; the kernel would
    // report its remains as root's.
    ::close(mine);
    pollfd p{served, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    EXPECT_EQ(owners.ownerOfPeer(served), std::nullopt);
    ::close(served);
  }
}

// A connection from a program of user 65534, looked at while the program holds it.
void anotherUsersClientIsSeenAsTheirs(bool mapped);

TEST(PeerOwners, AnotherUsersClientIsSeenAsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 client to ::ffff:127.0.0.1" : "IPv4 client");
    anotherUsersClientIsSeenAsTheirs(mapped);
  }
}

void anotherUsersClientIsSeenAsTheirs(bool mapped) {
  Loopback lo;
  ASSERT_TRUE(lo.ok());
  // Holds its connection open until the test has looked.
  test::ForkedChild client(
      [&] { return lo.connectNew(mapped) >= 0 ? "connected" : "not connected"; },
      test::kUnprivileged);
  ASSERT_EQ(client.said(), "connected");
  int served = lo.acceptNext();
  ASSERT_GE(served, 0);
  PeerOwners owners;
  EXPECT_EQ(owners.ownerOfPeer(served), test::kUnprivileged);
  EXPECT_EQ(client.release(), 0);
  ::close(served);
}

// A socket listening on addr (an IPv4 or IPv6 text form) at a port of the kernel's choosing,
// made with the file-system user fsuid, which is whose the kernel says the socket is.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

bool listenAs(Listener& l, const char* addr, uid_t fsuid, bool listen = true) {
  const bool v6 = std::strchr(addr, ':') != nullptr;
  // Only this thread's file-system user changes, and only while the socket is made.
  const uid_t before = static_cast<uid_t>(::setfsuid(fsuid));
  l.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::setfsuid(before);
  if (l.fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, addr, &in6.sin6_addr) != 1) return false;
    int off = 0;  // takes IPv4 connections too, as by default
    ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    len = sizeof in6;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, addr, &in.sin_addr) != 1) return false;
    len = sizeof in;
  }
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return false;
  if (listen && ::listen(l.fd, 4) != 0) return false;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                    : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return true;
}

// Before a second start speaks to whatever holds the panel's port, it asks whose it is.
TEST(PeerOwners, TellsWhoseProgramListensOnTheLoopbackPort) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  struct Case {
    const char* name;
    const char* addr;
    uid_t owner;
    bool listening;
    std::optional<uid_t> expected;
  };
  const uid_t self = ::geteuid();
  const Case cases[] = {
      {"own, on the loopback address", "127.0.0.1", self, true, self},
      {"another account's, on the loopback address", "127.0.0.1", 65534, true, uid_t{65534}},
      {"another account's, on every IPv4 address", "0.0.0.0", 65534, true, uid_t{65534}},
      {"another account's, on every address of an IPv6 socket", "::", 65534, true, uid_t{65534}},
      {"bound but not listening", "127.0.0.1", 65534, false, std::nullopt},
      {"listening elsewhere only", "127.0.0.2", 65534, true, std::nullopt},
  };
  PeerOwners owners;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    ASSERT_TRUE(listenAs(l, c.addr, c.owner, c.listening)) << std::strerror(errno);
    EXPECT_EQ(owners.ownerOfLoopbackListener(l.port), c.expected);
  }
  // A port nobody holds any more.
  std::uint16_t port;
  {
    Listener gone;
    ASSERT_TRUE(listenAs(gone, "127.0.0.1", self));
    port = gone.port;
  }
  EXPECT_EQ(owners.ownerOfLoopbackListener(port), std::nullopt);
}

}  // namespace
}  // namespace nubo
