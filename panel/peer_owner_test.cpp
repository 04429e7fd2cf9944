#include "panel/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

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
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(done[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    int fd = lo.connectNew(mapped);
    char c;
    // Holds its connection open until the test has looked.
    while (fd >= 0 && ::read(done[0], &c, 1) > 0) {
    }
    ::_exit(fd >= 0 ? 0 : 3);
  }
  ::close(done[0]);
  int served = lo.acceptNext();
  ASSERT_GE(served, 0);
  PeerOwners owners;
  EXPECT_EQ(owners.ownerOfPeer(served), uid_t{65534});
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(served);
}

}  // namespace
}  // namespace nubo
