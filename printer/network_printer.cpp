/*
 * Carries a document to a printer over raw TCP: connectPrinter opens the socket, sendToPrinter
 * writes to it and closePrinterConnection ends it, in that order on one descriptor that the caller
 * owns once connected. A single deadline covers the name lookup and all the addresses tried.
 * Sending has no total limit, only one on each stall, so a slow printer that keeps reading may
 * take as long as it needs.
 */
#include "printer/network_printer.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/mutex.h"

namespace nubo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Rounds up: with 0.4 ms left it gives 1, where 0 would make poll return before the deadline. It
// is never negative, which poll would take as waiting without end.
int millisUntil(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits for events on fd until deadline; the events seen, 0 at the deadline.
short waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millisUntil(deadline));
    // The time left is worked out again after a signal, so signals do not stretch the wait. Any
    // other poll failure returns 0, like the deadline.
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? p.revents : 0;
  }
}

Error connectError(const std::string& shown, const std::string& cause) {
  return Error::msg("connect " + shown + ": " + cause);
}

Error connectError(const std::string& shown, int errnum) {
  return connectError(shown, errnoText(errnum));
}

// With EAI_SYSTEM the cause is in errno, so callers must save errno right after getaddrinfo.
Error lookupError(const std::string& shown, int rc, int sysErr) {
  if (rc == EAI_SYSTEM) return connectError(shown, sysErr);
  return connectError(shown, asciiLower(::gai_strerror(rc)));
}

// A name lookup on its own thread. Whoever comes last (the lookup or the caller giving up)
// frees the addresses; the shared record outlives both.
struct Lookup {
  Mutex mu;
  std::condition_variable_any cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  int sysErr GUARDED_BY(mu) = 0;
  addrinfo* addresses GUARDED_BY(mu) = nullptr;
};

using Addresses = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

Error resolve(const NetworkTarget& target, const std::string& shown,
              SteadyClock::time_point deadline, Addresses& out) {
  const std::string port = std::to_string(target.port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // An address needs no resolver and cannot block.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found);
  if (rc == 0) {
    out.reset(found);
    return {};
  }
  // With AI_NUMERICHOST this code only means that the host is not a numeric address, so it goes on
  // to a real lookup.
  if (rc != EAI_NONAME) return lookupError(shown, rc, errno);

  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  auto lookup = std::make_shared<Lookup>();
  try {
    // Everything is captured by value: the caller may give up at the deadline and return while
    // this thread is still inside getaddrinfo.
    std::thread([lookup, host = target.host, port, hints] {
      addrinfo* addresses = nullptr;
      const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &addresses);
      const int sysErr = errno;
      {
        MutexLock lock(lookup->mu);
        if (lookup->abandoned) {
          if (addresses != nullptr) ::freeaddrinfo(addresses);
        } else {
          lookup->rc = result;
          lookup->sysErr = sysErr;
          lookup->addresses = addresses;
        }
        lookup->done = true;
      }
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return connectError(shown, e.code().value());
  }
  MutexLock lock(lookup->mu);
  while (!lookup->done && SteadyClock::now() < deadline) lookup->cv.wait_until(lock, deadline);
  // Checked under the same lock the thread takes to store its result, so either the addresses are
  // here or the thread will see abandoned and free them.
  if (!lookup->done) {
    lookup->abandoned = true;
    return connectError(shown, ETIMEDOUT);
  }
  if (lookup->rc != 0) return lookupError(shown, lookup->rc, lookup->sysErr);
  out.reset(lookup->addresses);
  lookup->addresses = nullptr;
  return {};
}

}  // namespace

Error connectPrinter(const NetworkTarget& target, const std::string& shown,
                     std::chrono::milliseconds limit, int* fd) {
  const auto deadline = SteadyClock::now() + limit;
  Addresses addresses(nullptr, &::freeaddrinfo);
  if (Error e = resolve(target, shown, deadline, addresses)) return e;

  // Reported when the list yields no address to try.
  int lastError = EADDRNOTAVAIL;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    const int s = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      lastError = errno;
      continue;
    }
    int err = ::connect(s, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    // An interrupted connect goes on in the background, so it is waited for like one in progress,
    // not called again.
    if (err == EINPROGRESS || err == EINTR) {
      if (waitFor(s, POLLOUT, deadline) == 0) {
        err = ETIMEDOUT;
      } else {
        // The socket also turns writable when the connection fails; SO_ERROR tells which it was,
        // with 0 for connected.
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      *fd = s;
      return {};
    }
    ::close(s);
    // A refused address does not end the attempt: if a name has an IPv6 and an IPv4 address, the
    // second is tried in the time left, and its error is the one reported.
    lastError = err;
    if (err == ETIMEDOUT) break;  // the limit is spent
  }
  return connectError(shown, lastError);
}

Error sendToPrinter(int fd, std::string_view data, const std::string& shown,
                    std::chrono::milliseconds stallLimit) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a connection closed by the printer into EPIPE; otherwise SIGPIPE would by
    // default end the process. A send may take only part: of 10000 bytes, 4096 accepted leave 5904
    // for the next round.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full buffers: the printer is not reading. It gets stallLimit to take the next byte.
      if (waitFor(fd, POLLOUT, SteadyClock::now() + stallLimit) == 0) {
        return pathError("write", shown, ETIMEDOUT);
      }
      continue;  // writable, or an error that the next send reports
    }
    return pathError("write", shown, n < 0 ? errno : EIO);
  }
  return {};
}

void closePrinterConnection(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Unread bytes at close would reset the connection and could cut off the document's tail
  // still on its way, so whatever the printer said is read first.
  char junk[512];
  // Reads only what has already arrived, at most 16 times 512 bytes (8 KiB), so a printer that
  // keeps talking cannot hold up the close.
  for (int rounds = 0; rounds < 16; ++rounds) {
    const ssize_t n = ::recv(fd, junk, sizeof junk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

}  // namespace nubo
