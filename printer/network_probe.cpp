/*
 * Lists this computer's IPv4 networks, expands them into candidate hosts and finds which of those
 * answer a status question over TCP. probedInterfaces() feeds hostsToProbe(), whose list goes to
 * probeHosts(). The probe runs on the caller's thread: one epoll loop drives many non-blocking
 * sockets, each moving from connecting to asked to closed. An eventfd in the same epoll set lets a
 * cancelled context interrupt the wait.
 */
#include "printer/network_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>

#include "printer/realtime_status.h"

namespace nubo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The largest network probed around an address: 254 hosts.
constexpr std::uint32_t kWidestMask = 0xffffff00;

// DLE EOT 1: the printer's status, answered at once even while it is offline.
constexpr char kStatusQuestion[] = {0x10, 0x04, 0x01};

// One host being tried.
struct Attempt {
  std::size_t index;  // into hosts
  // False while the connection is pending, true once the question is sent; it decides how the next
  // event on the socket is read.
  bool asked = false;
  // Serves both phases: first the limit for connecting, then, reset by ask(), the limit for
  // answering.
  SteadyClock::time_point deadline;
};

}  // namespace

std::vector<InterfaceAddress> probedInterfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test comes before sa_family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    if (i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(InterfaceAddress{reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                                   reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<in_addr> hostsToProbe(const std::vector<InterfaceAddress>& interfaces) {
  // Gathered from all interfaces before any network is expanded, so an address of a later
  // interface is also left out of an earlier one's network.
  std::set<std::uint32_t> own;
  for (const InterfaceAddress& i : interfaces) own.insert(ntohl(i.address.s_addr));
  std::set<std::uint32_t> seen;
  std::vector<in_addr> hosts;
  for (const InterfaceAddress& i : interfaces) {
    const std::uint32_t address = ntohl(i.address.s_addr);
    std::uint32_t mask = ntohl(i.netmask.s_addr);
    // A mask with holes, or one wider than a /24, is taken as the /24 around the address.
    const int prefix = std::popcount(mask);
    if (prefix < 24 || mask != (prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix))) {
      mask = kWidestMask;
    }
    const std::uint32_t network = address & mask;
    const std::uint32_t broadcast = network | ~mask;
    // /31 and /32 have no network and broadcast addresses to leave out.
    const bool pointToPoint = broadcast - network < 2;
    const std::uint32_t first = pointToPoint ? network : network + 1;
    const std::uint32_t last = pointToPoint ? broadcast : broadcast - 1;
    for (std::uint32_t h = first;; ++h) {
      if (!own.contains(h) && seen.insert(h).second) hosts.push_back(in_addr{htonl(h)});
      if (h == last) break;
    }
  }
  return hosts;
}

std::vector<in_addr> probeHosts(const std::vector<in_addr>& hosts, const ProbeLimits& limits,
                                const Context& ctx) {
  std::vector<in_addr> found;
  // The range is checked before the port is narrowed to 16 bits, where 70000 would become 4464.
  if (limits.port == kIppPort || limits.port <= 0 || limits.port > 65535 || hosts.empty()) {
    return found;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const int cancel = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll < 0 || cancel < 0) {
    if (epoll >= 0) ::close(epoll);
    if (cancel >= 0) ::close(cancel);
    return found;
  }
  epoll_event cancelEvent{};
  cancelEvent.events = EPOLLIN;
  cancelEvent.data.fd = cancel;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, cancel, &cancelEvent);
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  // May run on another thread, or right here if stop was already requested. The write makes the
  // eventfd readable, which ends a blocked epoll_wait.
  onCancel.emplace(ctx.stopToken(), [cancel] {
    const std::uint64_t one = 1;
    (void)::write(cancel, &one, sizeof one);
  });

  SteadyClock::time_point end = SteadyClock::now() + limits.whole;
  if (auto d = ctx.deadline()) end = std::min(end, *d);
  // Indexed like hosts, so the result keeps their order whatever order the answers arrive in.
  std::vector<bool> answered(hosts.size(), false);
  std::map<int, Attempt> open;  // by descriptor
  std::size_t next = 0;

  // Erasing the entry invalidates references to its Attempt, so callers must not touch it
  // afterwards.
  const auto finish = [&](int fd) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    open.erase(fd);
  };
  const auto ask = [&](int fd, Attempt& a) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a SIGPIPE. A
    // partial send also drops the host.
    if (::send(fd, kStatusQuestion, sizeof kStatusQuestion, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof kStatusQuestion)) {
      finish(fd);
      return;
    }
    a.asked = true;
    a.deadline = std::min(SteadyClock::now() + limits.answer, end);
    epoll_event e{};
    // Replaces EPOLLOUT: a connected socket is nearly always writable and would wake the loop
    // continually.
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &e);
  };

  while ((next < hosts.size() || !open.empty()) && !ctx.done() && SteadyClock::now() < end) {
    while (next < hosts.size() && static_cast<int>(open.size()) < limits.atOnce) {
      const std::size_t index = next++;
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        // Out of descriptors: wait for the open ones to close, or give up when none is open.
        if (open.empty())
          next = hosts.size();
        else
          --next;
        break;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(limits.port));
      to.sin_addr = hosts[index];
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (rc != 0 && errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      Attempt& a = open[fd] =
          Attempt{index, false, std::min(SteadyClock::now() + limits.connect, end)};
      epoll_event e{};
      e.events = EPOLLOUT;
      e.data.fd = fd;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &e);
      // Connected at once. The socket must already be in the epoll set, since ask() only modifies
      // its entry.
      if (rc == 0) ask(fd, a);
    }
    if (open.empty()) {
      if (next < hosts.size()) continue;
      break;
    }
    SteadyClock::time_point wake = end;
    for (const auto& [fd, a] : open) wake = std::min(wake, a.deadline);
    // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
    // deadline.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - SteadyClock::now());
    epoll_event events[64];
    const int n =
        ::epoll_wait(epoll, events, 64, static_cast<int>(std::max<long>(0, wait.count())));
    // An interrupted wait handles no events but still goes on to the deadline check below.
    if (n < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == cancel) continue;  // the loop's condition sees ctx done
      auto it = open.find(fd);
      // No socket is opened while this batch is handled, so a descriptor closed here cannot yet
      // have been reused for another host.
      if (it == open.end()) continue;
      Attempt& a = it->second;
      if (!a.asked) {
        // Writability reports the end of the connection attempt, good or bad; SO_ERROR tells
        // which.
        int err = 0;
        socklen_t size = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err != 0) {
          finish(fd);
        } else {
          ask(fd, a);
        }
        continue;
      }
      unsigned char answer = 0;
      const ssize_t got = ::recv(fd, &answer, 1, 0);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Only the first byte is judged. A peer that closes without answering gives 0 and is dropped
      // unmarked.
      if (got == 1 && wellFormedAnswer(answer)) answered[a.index] = true;
      finish(fd);
    }
    const auto now = SteadyClock::now();
    for (auto it = open.begin(); it != open.end();) {
      const int fd = it->first;
      // Advanced before finish() erases the entry, which would invalidate the iterator.
      ++it;
      if (open.at(fd).deadline <= now) finish(fd);
    }
  }
  while (!open.empty()) finish(open.begin()->first);
  // Destroying the callback waits for one running on another thread, so it cannot write to a
  // closed or reused descriptor.
  onCancel.reset();  // before its descriptor goes
  ::close(epoll);
  ::close(cancel);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (answered[i]) found.push_back(hosts[i]);
  }
  return found;
}

}  // namespace nubo
