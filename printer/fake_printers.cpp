/*
 * Stands in for receipt printers on a pseudo-terminal and on loopback TCP ports, so that tests can
 * see which bytes reached the printer and choose how status questions are answered. PtyPrinter and
 * TcpPrinter each run one background thread that reads what the agent sends and passes it through
 * take(), which separates questions from printed bytes and builds the reply. Results are kept
 * under mu_, and the wait methods sleep on cv_ until their count is reached or the limit passes. A
 * byte written to the stop_ pipe ends the thread, which must be joined before its descriptors are
 * closed. UnansweredPort and closedPort cover targets where no connection succeeds.
 */
#include "printer/fake_printers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace nubo::test {

namespace {

// Ours, not the answers' fixed bits: bit 0 set and bit 4 clear.
constexpr char kGarbageAnswer = '\x01';
// Sent once as the answer to a question in Endless mode. PtyPrinter then keeps repeating it until
// setAnswers() is called, while TcpPrinter sends just the one per question.
constexpr char kEndlessByte = '\x12';

// Leaves -1 behind, so a later call on the same variable does nothing and cannot close a number
// the system has since given to something else.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Expects a blocking descriptor: a short write is continued from where it stopped, but EAGAIN
// would count as the other side having gone and drop the rest.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the agent went away: what it did not read is lost, as on a cable
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Returns 0 on failure, which is never a bound port.
int boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// A listening loopback socket on a free port; -1 on failure.
int listenOnLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Port 0 lets the system pick a free one; boundPort() then reads back which it was.
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  *port = boundPort(fd);
  return fd;
}

}  // namespace

void PrinterRecord::setAnswers(StatusAnswers a) {
  std::lock_guard lock(mu_);
  answers_ = a;
  // Stops a running flood: PtyPrinter's thread looks at this flag at the start of each pass, so
  // one more chunk may still go out.
  endless_ = false;
}

StatusAnswers PrinterRecord::answers() const {
  std::lock_guard lock(mu_);
  return answers_;
}

int PrinterRecord::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

// Counts questions since the printer was created, not since the call. It can return before the
// printed bytes of the same read are visible, because take() counts first and its caller stores
// them afterwards.
bool PrinterRecord::waitQuestions(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return questions_ >= n; });
}

bool PrinterRecord::endlessStarted() const {
  std::lock_guard lock(mu_);
  return endless_;
}

// Takes the questions, 0x10 0x04 n, out of the stream and appends the rest to printed. partial_
// remembers how much of a question has been seen, so one split between reads still counts: "A"
// 0x10, then 0x04 0x01 "B", prints "AB" and answers one question. A 0x10 at the very end is held
// until the next bytes arrive.
std::string PrinterRecord::take(std::string_view bytes, std::string& printed) {
  std::lock_guard lock(mu_);
  std::string reply;
  for (char c : bytes) {
    if (partial_ == 0 && c == '\x10') {
      partial_ = 1;
      continue;
    }
    if (partial_ == 1) {
      if (c == '\x04') {
        partial_ = 2;
        continue;
      }
      // Not a question after all: the held 0x10 is printed, and the current byte follows it below.
      printed.push_back('\x10');
      partial_ = 0;
    } else if (partial_ == 2) {
      // Whatever byte comes third is taken as the question's number, so it is never printed; a
      // number other than 1, 2 or 4 gets the fixed 0x12.
      partial_ = 0;
      ++questions_;
      switch (answers_.mode) {
        case StatusAnswers::Mode::Answer:
          reply.push_back(static_cast<char>(c == 1   ? answers_.printer
                                            : c == 2 ? answers_.offline
                                            : c == 4 ? answers_.paper
                                                     : 0x12));
          break;
        case StatusAnswers::Mode::Silent:
          break;
        case StatusAnswers::Mode::Garbage:
          reply.push_back(kGarbageAnswer);
          break;
        case StatusAnswers::Mode::Endless:
          endless_ = true;
          reply.push_back(kEndlessByte);
          break;
      }
      continue;
    }
    printed.push_back(c);
  }
  changed();
  return reply;
}

PtyPrinter::PtyPrinter() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    closeIfOpen(master_);
    return;
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    closeIfOpen(master_);
    return;
  }
  path_ = name;
  // Our own open end of the line. Without it the master would report a hangup whenever the agent
  // closed the device, and poll() would return at once over and over.
  keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (keeper_ < 0 || ::tcgetattr(keeper_, &raw) != 0) {
    closeIfOpen(keeper_);
    return;
  }
  // A printer's line passes bytes as they are: no echo, no line editing, no translation.
  ::cfmakeraw(&raw);
  if (::tcsetattr(keeper_, TCSANOW, &raw) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    closeIfOpen(keeper_);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

PtyPrinter::~PtyPrinter() {
  if (thread_.joinable()) {
    // The thread waits in poll() without a limit, so this byte is what wakes it.
    writeAll(stop_[1], "x");
    thread_.join();
  }
  closeIfOpen(stop_[0]);
  closeIfOpen(stop_[1]);
  closeIfOpen(keeper_);
  closeIfOpen(master_);
}

void PtyPrinter::run() {
  char buf[4096];
  const std::string endless(512, kEndlessByte);
  for (;;) {
    const bool flood = endlessStarted();
    // Room for writing is asked for only during a flood; an idle line nearly always has room, and
    // poll() would never sleep.
    pollfd p[2] = {{master_, static_cast<short>(POLLIN | (flood ? POLLOUT : 0)), 0},
                   {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents & POLLIN) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        std::string printed;
        const std::string reply = take(std::string_view(buf, static_cast<std::size_t>(n)), printed);
        {
          std::lock_guard lock(mu_);
          printed_ += printed;
        }
        // take() already signalled, but before printed_ grew; waitPrinted() needs this second
        // signal. The reply goes last, so an agent that has its answer finds the bytes sent before
        // it already recorded.
        changed();
        writeAll(master_, reply);
      }
    }
    // Blocking mode is put back after the write because writeAll() relies on it for replies.
    if (flood && (p[0].revents & POLLOUT)) {
      // Only what fits now: the line's buffer full, the next poll waits for room.
      const int flags = ::fcntl(master_, F_GETFL);
      ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
      [[maybe_unused]] ssize_t sent = ::write(master_, endless.data(), endless.size());
      ::fcntl(master_, F_SETFL, flags);
    }
  }
}

std::string PtyPrinter::printed() const {
  std::lock_guard lock(mu_);
  return printed_;
}

bool PtyPrinter::waitPrinted(std::size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return printed_.size() >= bytes; });
}

TcpPrinter::TcpPrinter(Reading reading) : reading_(reading) {
  listener_ = listenOnLoopback(16, &port_);
  if (listener_ < 0) return;
  if (::pipe2(stop_, O_CLOEXEC) != 0) {
    closeIfOpen(listener_);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

TcpPrinter::~TcpPrinter() {
  if (thread_.joinable()) {
    writeAll(stop_[1], "x");
    thread_.join();
  }
  for (Connection& c : connections_) closeIfOpen(c.fd);
  closeIfOpen(stop_[0]);
  closeIfOpen(stop_[1]);
  closeIfOpen(listener_);
}

std::string TcpPrinter::target() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

// Reads until nothing is left for now. True means the connection is still open; false means the
// agent closed it or it failed. Takes mu_ itself, so call it without the lock.
bool TcpPrinter::readNow(Connection& c) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      std::string printed;
      const std::string reply = take(std::string_view(buf, static_cast<std::size_t>(n)), printed);
      {
        std::lock_guard lock(mu_);
        c.printed += printed;
      }
      // A status answer goes back at once; the agent may have gone already.
      if (!reply.empty()) ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void TcpPrinter::run() {
  for (;;) {
    std::vector<pollfd> p{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    // Maps poll entries back to connections, since ended ones are left out: with connection 0
    // ended and 1 open, which is {1} and p[2] belongs to connection 1.
    std::vector<std::size_t> which;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        // With Reading::Never no connection is read or marked as ended, so documents() stays empty
        // and the agent's bytes pile up in the socket buffers.
        if (connections_[i].ended || reading_ == Reading::Never) continue;
        p.push_back({connections_[i].fd, POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) return;
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (p[k + 2].revents == 0) continue;
      Connection* c;
      {
        std::lock_guard lock(mu_);
        // The pointer outlives the lock because only this thread adds connections, and it does so
        // later in the pass.
        c = &connections_[which[k]];
      }
      if (!readNow(*c)) {
        std::lock_guard lock(mu_);
        c->ended = true;
      }
      changed();
    }
    if (p[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (reading_ == Reading::Reads) {
        // Every earlier connection must have ended before this one began: whatever it still
        // had is here already, and so is its end.
        std::vector<Connection*> open;
        {
          std::lock_guard lock(mu_);
          for (Connection& c : connections_) {
            if (!c.ended) open.push_back(&c);
          }
        }
        for (Connection* c : open) {
          const bool stillOpen = readNow(*c);
          std::lock_guard lock(mu_);
          c->ended = !stillOpen;
          // Once set it stays set, even if the earlier connection ends a moment later.
          overlapped_ = overlapped_ || stillOpen;
        }
      }
      {
        std::lock_guard lock(mu_);
        connections_.push_back(Connection{fd, "", false});
      }
      changed();
    }
  }
}

int TcpPrinter::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(connections_.size());
}

// One document per ended connection that printed something, in the order accepted. A connection
// that only asked for status counts in connections() but not here.
std::vector<std::string> TcpPrinter::documents() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Connection& c : connections_) {
    if (c.ended && !c.printed.empty()) out.push_back(c.printed);
  }
  return out;
}

bool TcpPrinter::waitDocuments(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t done = 0;
    // Must keep the same condition as documents(), so that a successful wait guarantees n entries
    // there.
    for (const Connection& c : connections_) done += c.ended && !c.printed.empty();
    return done >= n;
  });
}

bool TcpPrinter::overlapped() const {
  std::lock_guard lock(mu_);
  return overlapped_;
}

UnansweredPort::UnansweredPort() {
  // With no room left in the queue of finished handshakes, the system drops every new
  // connection request silently, so the other side waits for an answer that never comes.
  listener_ = listenOnLoopback(0, &port_);
  if (listener_ < 0) return;
  const sockaddr_in a = loopback(port_);
  // Linux still queues one finished connection with a backlog of 0, so the first filler takes that
  // place and the others are spare. The sockets are non-blocking because a connect that gets no
  // answer would hang here, and nothing ever accepts, so the queue stays full.
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    fillers_.push_back(fd);
  }
}

UnansweredPort::~UnansweredPort() {
  for (int& fd : fillers_) closeIfOpen(fd);
  closeIfOpen(listener_);
}

// Binding and closing again yields a port where connections are refused, as long as nothing else
// binds it in the meantime. Returns 0 if no socket could be opened.
int closedPort() {
  int port = 0;
  const int fd = listenOnLoopback(1, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace nubo::test
