/*
 * Emulates an ESC/POS printer on a pseudo-terminal or a loopback TCP port, with one thread that
 * does the reading, printing and writing. Bytes go from readLine() to take(), which answers
 * real-time status questions at once and queues the rest in buffer_; print() works through buffer_
 * in order, as pace, paper and cover allow, and answers the commands it meets there. Replies wait
 * in each line's outgoing for writeLine(). mu_ guards the state shared with the test's threads; a
 * setter that must reach a sleeping poll() writes to the wake pipe, and cv_ wakes the test's
 * waits.
 */
#include "tests/support/printer_emulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nubo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Ours, not the answers' fixed bits: bit 0 set and bit 4 clear.
constexpr char kGarbageAnswer = '\x01';
constexpr char kEndlessByte = '\x12';
constexpr std::size_t kReadPiece = 65536;

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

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
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  *port = boundPort(fd);
  return fd;
}

}  // namespace

EmulatedPrinter::EmulatedPrinter(PrinterModel model) : model_(model), paper_(model.paper) {
  // Both ends are non-blocking: run() drains the pipe until a read fails, and wake() must not hang
  // on a full one. After a failure the ends are -1, which poll() passes over.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

EmulatedPrinter::~EmulatedPrinter() {
  stopThread();
  for (Line& l : lines_) closeIfOpen(l.fd);
  closeIfOpen(wake_[0]);
  closeIfOpen(wake_[1]);
}

void EmulatedPrinter::start() {
  thread_ = std::thread([this] { run(); });
}

void EmulatedPrinter::stopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // run() may be in a poll() without a timeout and would not look at stopping_ until something
  // else happened.
  wake();
  thread_.join();
}

void EmulatedPrinter::wake() {
  const char x = 'x';
  if (wake_[1] >= 0) [[maybe_unused]]
    ssize_t n = ::write(wake_[1], &x, 1);
}

// The caller holds mu_. An ended line is marked and not removed, so an index kept in buffer_ or by
// run() goes on meaning the same line.
std::size_t EmulatedPrinter::addLine(int fd) {
  Line line;
  line.fd = fd;
  lines_.push_back(std::move(line));
  return lines_.size() - 1;
}

void EmulatedPrinter::setAnswers(StatusAnswers a) {
  {
    std::lock_guard lock(mu_);
    answers_ = a;
    endless_ = false;
  }
  wake();
}

void EmulatedPrinter::answerFromState() {
  {
    std::lock_guard lock(mu_);
    answers_.reset();
    endless_ = false;
  }
  wake();
}

StatusAnswers EmulatedPrinter::answers() const {
  std::lock_guard lock(mu_);
  return answers_.value_or(StatusAnswers{});
}

void EmulatedPrinter::loadPaper(std::optional<std::size_t> bytes) {
  {
    std::lock_guard lock(mu_);
    paper_ = bytes;
  }
  // Printing may have stopped for want of paper; the next turn of run() calls print() again and
  // resumes where it halted.
  wake();
}

void EmulatedPrinter::setCover(bool open) {
  {
    std::lock_guard lock(mu_);
    cover_ = open;
  }
  wake();
}

// While false, no line is polled for input, so what the agent sends piles up in the system's
// buffers.
void EmulatedPrinter::setReading(bool reading) {
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  wake();
}

void EmulatedPrinter::send(std::string_view bytes) {
  {
    std::lock_guard lock(mu_);
    if (lines_.empty()) return;
    lines_.back().outgoing.append(bytes);
  }
  wake();
}

void EmulatedPrinter::setSplitAnswers(bool split) {
  std::lock_guard lock(mu_);
  split_ = split;
}

void EmulatedPrinter::setDrawerOpenHigh(bool openHigh) {
  std::lock_guard lock(mu_);
  drawerOpenHigh_ = openHigh;
}

void EmulatedPrinter::setDrawerOpen(bool open) {
  std::lock_guard lock(mu_);
  drawerOpen_ = open;
}

void EmulatedPrinter::setDrawerStuck(bool stuck) {
  std::lock_guard lock(mu_);
  drawerStuck_ = stuck;
}

void EmulatedPrinter::setPrinterInfo(std::map<std::uint8_t, std::string> info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

bool EmulatedPrinter::drawerOpen() const {
  std::lock_guard lock(mu_);
  return drawerOpen_;
}

int EmulatedPrinter::drawerPulses() const {
  std::lock_guard lock(mu_);
  return drawerPulses_;
}

int EmulatedPrinter::infoRequests() const {
  std::lock_guard lock(mu_);
  return infoRequests_;
}

// Looks for the drawer pulse, ESC p and three parameter bytes, in what was printed; the caller
// holds mu_. escPulse_ lives between calls, because print() may cut a command anywhere: ESC makes
// it 1, p makes it 2, the next two bytes 3 and 4, and the fifth byte counts the pulse and sets it
// back to 0.
void EmulatedPrinter::notePrinted(std::string_view bytes) {
  for (char c : bytes) {
    if (escPulse_ == 0) {
      if (c == '\x1b') escPulse_ = 1;
    } else if (escPulse_ == 1) {
      escPulse_ = c == 'p' ? 2 : c == '\x1b' ? 1 : 0;
    } else if (escPulse_ < 4) {
      ++escPulse_;
    } else {
      escPulse_ = 0;
      ++drawerPulses_;
      if (!drawerStuck_) drawerOpen_ = true;
    }
  }
}

int EmulatedPrinter::questions() const {
  std::lock_guard lock(mu_);
  return questions_;
}

int EmulatedPrinter::processIdRequests() const {
  std::lock_guard lock(mu_);
  return pidRequests_;
}

int EmulatedPrinter::transmitStatusRequests() const {
  std::lock_guard lock(mu_);
  return transmitRequests_;
}

std::vector<std::string> EmulatedPrinter::confirmedIds() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

std::string EmulatedPrinter::printed() const {
  std::lock_guard lock(mu_);
  return printedAll_;
}

std::size_t EmulatedPrinter::buffered() const {
  std::lock_guard lock(mu_);
  return bufferBytes_;
}

bool EmulatedPrinter::paperOut() const {
  std::lock_guard lock(mu_);
  return paper_ && *paper_ == 0;
}

bool EmulatedPrinter::endlessStarted() const {
  std::lock_guard lock(mu_);
  return endless_;
}

EmulatedPrinter::View EmulatedPrinter::view() const {
  return View{questions_,        pidRequests_,           transmitRequests_,
              confirmed_.size(), printedAll_.size(),     bufferBytes_,
              receivedAll_,      paper_ && *paper_ == 0, blocked_};
}

bool EmulatedPrinter::waitUntil(const std::function<bool(const View&)>& pred,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held and must judge by the View alone, since the public getters lock mu_
  // again. It is checked before the first sleep, so a state already reached returns at once.
  return cv_.wait_for(lock, limit, [&] { return pred(view()); });
}

bool EmulatedPrinter::waitQuestions(int n, std::chrono::milliseconds limit) const {
  return waitUntil([n](const View& v) { return v.questions >= n; }, limit);
}

bool EmulatedPrinter::waitPrinted(std::size_t bytes, std::chrono::milliseconds limit) {
  return waitUntil([bytes](const View& v) { return v.printed >= bytes; }, limit);
}

// Builds the status byte for question n on the base 0x12. For n = 1, offline adds 0x08 and a high
// drawer pin 0x04, so an open cover with the pin high gives 0x1E; for n = 2, an open cover adds
// 0x04 and missing paper 0x20, 0x36 with both; for n = 4, missing paper adds 0x60.
std::uint8_t EmulatedPrinter::stateAnswer(std::uint8_t n) const {
  const bool out = paper_ && *paper_ == 0;
  const bool offline = cover_ || out;
  switch (n) {
    case 1: {
      const bool pinHigh = drawerOpen_ == drawerOpenHigh_;
      return static_cast<std::uint8_t>((offline ? 0x1A : 0x12) | (pinHigh ? 0x04 : 0));
    }
    case 2:
      return static_cast<std::uint8_t>(0x12 | (cover_ ? 0x04 : 0) | (out ? 0x20 : 0));
    case 4:
      return out ? 0x72 : 0x12;
    default:
      return 0x12;
  }
}

void EmulatedPrinter::answer(std::size_t line, std::string bytes) {
  if (line < lines_.size() && !lines_[line].ended) lines_[line].outgoing += bytes;
}

// Separates the questions DLE EOT n (0x10 0x04 n) from the data; the caller holds mu_. They are
// answered on arrival, however much waits in buffer_, and so also without paper. partial_ keeps
// the place between calls, because a read may end within a question. "A", 0x10, 0x04, 0x01, "B"
// leaves "AB" as data.
void EmulatedPrinter::take(std::size_t line, std::string_view bytes) {
  std::string data;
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
      // The 0x10 held back was ordinary data after all, so it goes in ahead of the byte that
      // followed it.
      data.push_back('\x10');
      partial_ = 0;
    } else if (partial_ == 2) {
      partial_ = 0;
      ++questions_;
      const auto n = static_cast<std::uint8_t>(c);
      if (!answers_) {
        reply.push_back(static_cast<char>(stateAnswer(n)));
        continue;
      }
      switch (answers_->mode) {
        case StatusAnswers::Mode::Answer:
          reply.push_back(static_cast<char>(n == 1   ? answers_->printer
                                            : n == 2 ? answers_->offline
                                            : n == 4 ? answers_->paper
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
    data.push_back(c);
  }
  answer(line, std::move(reply));
  lines_[line].received += bytes.size();
  receivedAll_ += bytes.size();
  if (data.empty()) return;
  bufferBytes_ += data.size();
  // Successive pieces of one line are joined, so a command split over two reads lies whole in one
  // entry for print().
  if (!buffer_.empty() && buffer_.back().first == line) {
    buffer_.back().second += data;
  } else {
    buffer_.emplace_back(line, std::move(data));
  }
}

// Works off buffer_ until something stops it; the caller holds mu_. Returns the time the next byte
// is due when only the speed holds it back, and nothing when the buffer is empty or the wait is
// for paper, the cover or more bytes.
std::optional<Clock::time_point> EmulatedPrinter::print(Clock::time_point now) {
  if (model_.speed > 0) {
    if (lastPrint_) {
      // credit_ is the number of bytes that may be printed by now: at a speed of 1000 bytes a
      // second, 50 ms add 50. The cap below keeps a long pause from saving up more than one
      // buffer's worth.
      credit_ += std::chrono::duration<double>(now - *lastPrint_).count() * model_.speed;
    }
    credit_ = std::min(credit_, static_cast<double>(model_.buffer));
    lastPrint_ = now;
  }
  while (!buffer_.empty()) {
    // Commands wait as well as text, so a confirmation queued behind a document is not sent until
    // the printer can go on.
    if (cover_ || (paper_ && *paper_ == 0)) return std::nullopt;
    auto& [line, data] = buffer_.front();
    if (frontPos_ >= data.size()) {
      buffer_.pop_front();
      frontPos_ = 0;
      continue;
    }
    const std::size_t left = data.size() - frontPos_;
    const bool last = buffer_.size() == 1;
    const char* at = data.data() + frontPos_;
    // A lone 0x1d at the end of the last entry may be the start of a command, so it waits; with
    // another entry queued behind it, it is printed as plain data.
    if (at[0] == '\x1d' && (left >= 2 || last)) {
      if (left < 2) return std::nullopt;  // the rest of the command has not come yet
      if (at[1] == '(') {
        if (left < 5) return std::nullopt;
        // The length is in the fourth and fifth bytes, low one first: 6 and 0 give 5 + 6 = 11. A
        // GS ( command of another kind is skipped whole by this length, without using paper.
        const std::size_t total = 5 + static_cast<std::uint8_t>(at[3]) +
                                  256 * static_cast<std::size_t>(static_cast<std::uint8_t>(at[4]));
        if (left < total) return std::nullopt;
        if (at[2] == 'H' && total == 11 && at[5] == '\x30') {
          ++pidRequests_;
          // One counter serves these and the GS r requests the model supports: with answerEvery 3,
          // the third and the sixth get an answer. answerEvery is a divisor and must not be 0. The
          // id goes back between 0x37 0x22 and a zero byte.
          if (model_.processId && ++confirmations_ % model_.answerEvery == 0) {
            std::string id(at + 7, 4);
            answer(line, std::string("\x37\x22", 2) + id + std::string(1, '\0'));
            confirmed_.push_back(id);
          }
        }
        frontPos_ += total;
        bufferBytes_ -= total;
        continue;
      }
      if (at[1] == 'I') {
        if (left < 3) return std::nullopt;
        ++infoRequests_;
        auto text = info_.find(static_cast<std::uint8_t>(at[2]));
        if (text != info_.end()) answer(line, "_" + text->second + std::string(1, '\0'));
        frontPos_ += 3;
        bufferBytes_ -= 3;
        continue;
      }
      if (at[1] == 'r') {
        if (left < 3) return std::nullopt;
        ++transmitRequests_;
        if (model_.transmitStatus && ++confirmations_ % model_.answerEvery == 0) {
          answer(line, std::string(1, '\0'));
        }
        frontPos_ += 3;
        bufferBytes_ -= 3;
        continue;
      }
    }
    // Plain bytes up to the next command, as far as pace and paper allow.
    std::size_t run = 1;
    while (run < left && at[run] != '\x1d') ++run;
    if (model_.speed > 0) run = std::min(run, static_cast<std::size_t>(credit_));
    if (paper_) run = std::min(run, *paper_);
    // The credit is cut to whole bytes, so 0.25 allows none; at 1000 bytes a second the next one
    // is then due in 0.75 ms.
    if (run == 0) {
      if (paper_ && *paper_ == 0) return std::nullopt;
      // Waiting for the head: the next byte is due when the speed allows it.
      return now + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<double>((1.0 - credit_) / model_.speed));
    }
    printedAll_.append(at, run);
    lines_[line].printed.append(at, run);
    notePrinted(std::string_view(at, run));
    if (paper_) *paper_ -= run;
    if (model_.speed > 0) credit_ -= static_cast<double>(run);
    frontPos_ += run;
    bufferBytes_ -= run;
  }
  return std::nullopt;
}

// Reads line i until the system has no more, the printer has no room, or the line ends; true while
// it is still open. mu_ is taken for each step but not held over the read().
bool EmulatedPrinter::readLine(std::size_t i) {
  char buf[kReadPiece];
  for (;;) {
    std::size_t room;
    int fd;
    {
      std::lock_guard lock(mu_);
      Line& l = lines_[i];
      if (l.ended) return false;
      // With a buffer of 4096 and 4000 bytes held, at most 96 are read; the rest stays in the
      // system and holds the sender back.
      room = reading_ ? model_.buffer - std::min(model_.buffer, bufferBytes_) : 0;
      if (model_.hangUpAfter) room = std::min(room, *model_.hangUpAfter - l.received);
      fd = l.fd;
    }
    if (room == 0) return true;
    const ssize_t n = ::read(fd, buf, std::min(room, sizeof buf));
    std::lock_guard lock(mu_);
    Line& l = lines_[i];
    if (n > 0) {
      take(i, std::string_view(buf, static_cast<std::size_t>(n)));
      print(Clock::now());
      if (model_.hangUpAfter && l.received >= *model_.hangUpAfter) {
        closeIfOpen(l.fd);
        l.ended = true;
        return false;
      }
      cv_.notify_all();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The other end is gone (or never had a slave open: a pseudo-terminal reads EIO then).
    l.ended = l.fd != keepOpenFd_;
    return !l.ended;
  }
}

void EmulatedPrinter::writeLine(std::size_t i) {
  const std::string endless(512, kEndlessByte);
  std::lock_guard lock(mu_);
  Line& l = lines_[i];
  if (l.ended) return;
  const bool flood = endless_ && i + 1 == lines_.size();
  // A flood is topped up with 512 bytes once per call, so that run() can see to other work in
  // between.
  if (l.outgoing.empty() && flood) l.outgoing = endless;
  while (!l.outgoing.empty()) {
    const std::size_t piece = split_ ? 1 : l.outgoing.size();
    const ssize_t n = ::send(l.fd, l.outgoing.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT);
    // send() with MSG_NOSIGNAL avoids a SIGPIPE but works on sockets alone; a pseudo-terminal
    // reports ENOTSOCK and gets a plain write().
    const ssize_t m = n < 0 && errno == ENOTSOCK ? ::write(l.fd, l.outgoing.data(), piece) : n;
    if (m > 0) {
      l.outgoing.erase(0, static_cast<std::size_t>(m));
      // One byte per wake-up when split, so that the reader sees them apart.
      if (split_) break;
      continue;
    }
    if (m < 0 && errno == EINTR) continue;
    // Full (the next poll waits for room), or the agent went away: what it did not read is
    // lost, as on a cable.
    if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    l.outgoing.clear();
    break;
  }
}

// Each turn prints what it can, polls, then handles the wake pipe, a new connection and the lines,
// in that order. p holds the wake pipe at 0, the listener at 1 if there is one, and the open lines
// from first on; which[k] is the line of p[first + k].
void EmulatedPrinter::run() {
  for (;;) {
    std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
    std::vector<std::size_t> which;
    std::optional<Clock::time_point> next;
    const int listener = listenerFd();
    if (listener >= 0) p.push_back({listener, POLLIN, 0});
    const std::size_t first = p.size();
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      next = print(Clock::now());
      const bool room = reading_ && bufferBytes_ < model_.buffer;
      bool waiting = false;
      for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& l = lines_[i];
        if (l.ended) continue;
        const bool flood = endless_ && i + 1 == lines_.size();
        const short events =
            static_cast<short>((room ? POLLIN : 0) | (!l.outgoing.empty() || flood ? POLLOUT : 0));
        p.push_back({l.fd, events, 0});
        which.push_back(i);
        waiting = waiting || !room;
      }
      blocked_ = waiting;
      cv_.notify_all();
    }
    int timeout = -1;
    if (next) {
      // Rounded up and at least 1: a byte due in 0.75 ms gives 1, where 0 would make the loop spin
      // until it is due.
      timeout = static_cast<int>(std::max<std::int64_t>(
          1, std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count()));
    }
    if (::poll(p.data(), p.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[0].revents != 0) {
      char junk[64];
      while (::read(wake_[0], junk, sizeof junk) > 0) {
      }
    }
    if (listener >= 0 && (p[1].revents & POLLIN) != 0) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) accepted(fd);
    }
    for (std::size_t k = 0; k < which.size(); ++k) {
      const short revents = p[first + k].revents;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p[first + k].events & POLLIN) != 0) {
        readLine(which[k]);
      } else if ((revents & (POLLHUP | POLLERR)) != 0) {
        // A line the printer does not read now still ends when the other side goes.
        std::lock_guard lock(mu_);
        Line& l = lines_[which[k]];
        if (l.fd != keepOpenFd_ && (revents & POLLHUP) != 0 && (revents & POLLIN) == 0) {
          l.ended = true;
        }
      }
      if ((revents & POLLOUT) != 0) writeLine(which[k]);
    }
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

// Opens a pseudo-terminal whose master side is the printer's line and whose slave path is for the
// agent. When a step fails the constructor returns early, without ok_ set here and without a
// thread.
PtyPrinter::PtyPrinter(PrinterModel model) : EmulatedPrinter(model) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    closeIfOpen(master);
    return;
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    closeIfOpen(master);
    return;
  }
  path_ = name;
  // A slave kept open here spares the master a hang-up each time the agent closes its side.
  keeper_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (keeper_ < 0 || ::tcgetattr(keeper_, &raw) != 0) {
    closeIfOpen(keeper_);
    closeIfOpen(master);
    return;
  }
  // A printer's line passes bytes as they are: no echo, no line editing, no translation.
  ::cfmakeraw(&raw);
  if (::tcsetattr(keeper_, TCSANOW, &raw) != 0) {
    closeIfOpen(keeper_);
    closeIfOpen(master);
    return;
  }
  setNonBlocking(master);
  {
    std::lock_guard lock(mu_);
    addLine(master);
    keepOpenFd_ = master;
  }
  ok_ = true;
  start();
}

PtyPrinter::~PtyPrinter() {
  stopThread();
  closeIfOpen(keeper_);
}

std::size_t PtyPrinter::readableByAgent() const {
  // Our slave descriptor reads the same input as the agent's.
  int n = 0;
  if (keeper_ < 0 || ::ioctl(keeper_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

TcpPrinter::TcpPrinter(Reading reading, PrinterModel model) : EmulatedPrinter(model) {
  listener_ = listenOnLoopback(16, &port_);
  if (listener_ < 0) return;
  if (reading == Reading::Never) setReading(false);
  start();
}

TcpPrinter::~TcpPrinter() {
  stopThread();
  closeIfOpen(listener_);
}

std::string TcpPrinter::target() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void TcpPrinter::accepted(int fd) {
  // Every earlier connection must have ended before this one began: whatever it still had is
  // here already, and so is its end. A printer that does not read cannot tell.
  std::vector<std::size_t> open;
  bool reading;
  {
    std::lock_guard lock(mu_);
    reading = reading_;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (!lines_[i].ended) open.push_back(i);
    }
  }
  for (std::size_t i : open) {
    // readLine() takes in what is left and returns false if the end came with it; a line still
    // open after that is noted as an overlap for good.
    const bool stillOpen = reading && readLine(i);
    std::lock_guard lock(mu_);
    overlapped_ = overlapped_ || (reading && stillOpen);
  }
  std::lock_guard lock(mu_);
  addLine(fd);
  cv_.notify_all();
}

int TcpPrinter::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(lines_.size());
}

std::vector<std::string> TcpPrinter::documents() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Line& l : lines_) {
    // A connection that only asked questions has printed nothing and is no document.
    if (l.ended && !l.printed.empty()) out.push_back(l.printed);
  }
  return out;
}

bool TcpPrinter::waitDocuments(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    std::size_t done = 0;
    for (const Line& l : lines_) done += l.ended && !l.printed.empty();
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
  // Linux still lets one connection into a queue of length 0, so several attempts are made to fill
  // it. The sockets stay open to keep their places.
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

// Takes a free port and gives it back, so connecting to it is refused as long as nothing else
// listens there; 0 on failure.
int closedPort() {
  int port = 0;
  const int fd = listenOnLoopback(1, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace nubo::test
