#include "printer/device_document.h"

#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/file_util.h"
#include "printer/network_printer.h"
#include "printer/printer_target.h"

namespace nubo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The character devices of the kernel's USB printer driver.
constexpr unsigned kUsbPrinterMajor = 180;
// Bytes of no meaning a printer may send during one document before its word is no longer
// listened to: a device that floods the line cannot confirm anything.
constexpr std::size_t kMostNoise = 4096;
// What one read takes at most, so that a flood cannot keep the road reading for ever.
constexpr std::size_t kReadPiece = 4096;

int millisUntil(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before the deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool refusedForPermission(int err) {
  return err == EACCES || err == EPERM;
}

// A target that is a FIFO whose reader goes away mid-document makes write() raise SIGPIPE,
// which would end the whole agent. The signal is held back in this thread while the document
// goes out, and one that the document raised is taken away, so the reader's leaving is only an
// EPIPE error.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipeOnly_);
    sigaddset(&pipeOnly_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly_, &before_);
    sigset_t pending;
    sigpending(&pending);
    alreadyPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (raised_ && !alreadyPending_) {
      const timespec noWait{};
      while (sigtimedwait(&pipeOnly_, nullptr, &noWait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  void raised() { raised_ = true; }

 private:
  sigset_t pipeOnly_;
  sigset_t before_;
  bool alreadyPending_ = false;
  bool raised_ = false;
};

// The walk of one document: its write, the printer's word, and the hold between.
class Road {
 public:
  Road(PrinterLine& line, const PrinterLimits& limits, DocumentWatch& watch,
       const DocumentEvents& events)
      : line_(line), limits_(limits), watch_(watch), events_(events) {}

  enum class Step {
    Done,    // written, or confirmed
    Ended,   // the watch ended it
    GaveUp,  // held past the hold limit
    Failed,  // the line failed: err_
    NoWord,  // the printer gave no word on the document
  };

  Step write(std::string_view data);
  Step waitForWord(ProofMode mode, const ProcessId& id, ProofMode* learned);

  bool sent() const { return sent_; }
  const Error& err() const { return err_; }
  std::optional<PrinterCondition> said() const { return said_; }

 private:
  void hold(std::optional<PrinterCondition> why);
  void release(PrinterCondition now);
  bool holdOver() const { return held_ && SteadyClock::now() - heldSince_ >= limits_.hold; }
  // Waits until fd has events or deadline; the events (0: none, or only the wake).
  short wait(short events, SteadyClock::time_point deadline);
  // The confirmation came: whether it is this document's.
  bool heard(PrinterReplies& replies, const ProcessId& id, bool transmitAsked, ProofMode mode,
             ProofMode* learned);

  PrinterLine& line_;
  const PrinterLimits& limits_;
  DocumentWatch& watch_;
  const DocumentEvents& events_;
  bool sent_ = false;
  Error err_;
  std::optional<PrinterCondition> said_;
  bool held_ = false;
  bool stalled_ = false;  // held because the printer took no bytes
  SteadyClock::time_point heldSince_;
  std::optional<PrinterCondition> heldWhy_;
};

void Road::hold(std::optional<PrinterCondition> why) {
  if (held_ && why == heldWhy_) return;
  if (!held_) heldSince_ = SteadyClock::now();
  held_ = true;
  heldWhy_ = why;
  if (events_.held) events_.held(why);
}

void Road::release(PrinterCondition now) {
  if (!held_) return;
  held_ = false;
  stalled_ = false;
  heldWhy_.reset();
  if (events_.going) events_.going(now);
}

short Road::wait(short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{line_.fd(), events, 0}, {watch_.wakeFd(), POLLIN, 0}};
    const int n = ::poll(p, watch_.wakeFd() >= 0 ? 2 : 1, millisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? p[0].revents : 0;
  }
}

Road::Step Road::write(std::string_view data) {
  std::optional<SigpipeHeld> pipe;
  if (!line_.network()) pipe.emplace();
  auto lastTaken = SteadyClock::now();
  while (!data.empty()) {
    if (watch_.endNow()) return Step::Ended;
    const ssize_t n = line_.network() ? ::send(line_.fd(), data.data(), data.size(), MSG_NOSIGNAL)
                                      : ::write(line_.fd(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      sent_ = true;
      lastTaken = SteadyClock::now();
      // Bytes flow again: a hold for want of them ends. One for paper ends with the printer's
      // word on its paper, not with a status question going out.
      if (stalled_) release(PrinterCondition::Ready);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full buffers: the printer is not reading. Past the stall limit the document is held;
      // while held the kernel's word is read again every status period.
      const auto deadline =
          held_ ? std::min(heldSince_ + limits_.hold, SteadyClock::now() + limits_.statusEvery)
                : lastTaken + limits_.stall;
      wait(POLLOUT, deadline);  // writable, an error the next write reports, or time to look
      if (held_) {
        if (holdOver()) return Step::GaveUp;
        if (stalled_) hold(line_.kernelCondition());
      } else if (SteadyClock::now() - lastTaken >= limits_.stall) {
        hold(line_.kernelCondition());
        stalled_ = true;
      }
      continue;
    }
    // A device that takes nothing and reports no error would otherwise keep us here for ever.
    const int err = n < 0 ? errno : EIO;
    if (err == EPIPE && pipe) pipe->raised();
    err_ = pathError("write", line_.shown(), err);
    return Step::Failed;
  }
  return Step::Done;
}

bool Road::heard(PrinterReplies& replies, const ProcessId& id, bool transmitAsked, ProofMode mode,
                 ProofMode* learned) {
  bool mine = false;
  for (const ProcessId& got : replies.takeProcessIds()) {
    if (got == id) {
      mine = true;
    } else if (events_.otherWord) {
      events_.otherWord(got);
    }
  }
  if (mine) {
    *learned = ProofMode::ProcessId;
    return true;
  }
  if (replies.takeTransmitStatus() > 0 && transmitAsked) {
    *learned = mode == ProofMode::Unknown ? ProofMode::TransmitStatus : mode;
    return true;
  }
  return false;
}

Road::Step Road::waitForWord(ProofMode mode, const ProcessId& id, ProofMode* learned) {
  // The document is in the printer; a line that fails now (a network printer that closes once
  // it has the bytes, a printer unplugged) only means no word will come.
  const auto ask = [this](std::string_view bytes) {
    const Step s = write(bytes);
    return s == Step::Failed ? Step::NoWord : s;
  };
  // Whatever waits on the line now answers nothing of this document; a late word on an earlier
  // one is passed on.
  {
    PrinterReplies stale;
    std::string before;
    line_.readNow(before);
    stale.feed(before);
    for (const ProcessId& got : stale.takeProcessIds()) {
      if (events_.otherWord) events_.otherWord(got);
    }
  }
  PrinterReplies replies;
  bool transmitAsked = mode == ProofMode::TransmitStatus;
  const std::string request = transmitAsked ? transmitStatusRequest() : processIdRequest(id);
  if (Step s = ask(request); s != Step::Done) return s;
  if (transmitAsked) replies.askedTransmitStatus();

  // Time counts toward the printer's answer only while it says it is well: a printer waiting for
  // paper is not slow to confirm.
  const auto limitNow = [&] {
    return mode == ProofMode::Unknown ? limits_.learn : limits_.confirm;
  };
  SteadyClock::duration fine{};
  auto lastTick = SteadyClock::now();
  auto lastHeard = lastTick;
  auto nextAsk = lastTick;
  bool asking = false;
  SteadyClock::time_point askedAt;
  bool lineOpen = true;
  for (;;) {
    if (watch_.endNow()) return Step::Ended;
    auto now = SteadyClock::now();
    if (!held_) fine += now - lastTick;
    lastTick = now;

    if (heard(replies, id, transmitAsked, mode, learned)) {
      // It has printed the whole document: whatever held it is over.
      if (said_ && !conditionPrints(*said_)) said_ = PrinterCondition::Ready;
      release(said_.value_or(PrinterCondition::Ready));
      return Step::Done;
    }
    if (asking && now >= askedAt + limits_.answer) {
      replies.forgetStatusQuestions();
      asking = false;
    }
    if (auto answers = replies.takeStatus()) {
      lastHeard = now;
      asking = false;
      said_ = conditionOf(*answers);
      if (conditionPrints(*said_)) {
        release(*said_);
      } else {
        hold(*said_);
      }
    }
    if (replies.noise() > kMostNoise || !lineOpen) return Step::NoWord;
    if (held_ && holdOver()) return Step::GaveUp;
    if (!held_ && now - lastHeard >= limits_.stall) hold(std::nullopt);
    if (!held_ && fine >= limitNow()) {
      // A printer not known yet is tried once more with the transmit-status request, which
      // printers without the process ID response often know.
      if (mode != ProofMode::Unknown || transmitAsked) return Step::NoWord;
      if (Step s = ask(transmitStatusRequest()); s != Step::Done) return s;
      replies.askedTransmitStatus();
      transmitAsked = true;
      fine = {};
      continue;
    }
    if (!asking && now >= nextAsk) {
      // Real-time questions: between two commands, never inside one, and answered at once.
      if (Step s = ask(statusQuestions()); s != Step::Done) return s;
      replies.askedStatus();
      asking = true;
      askedAt = SteadyClock::now();
      nextAsk = askedAt + limits_.statusEvery;
      continue;
    }

    auto deadline = asking ? askedAt + limits_.answer : nextAsk;
    deadline = std::min(deadline, held_ ? heldSince_ + limits_.hold : lastHeard + limits_.stall);
    if (!held_) {
      deadline = std::min(
          deadline, now + std::chrono::duration_cast<SteadyClock::duration>(
                              limitNow() - std::min<SteadyClock::duration>(fine, limitNow())));
    }
    if (wait(POLLIN, deadline) != 0) {
      std::string got;
      lineOpen = line_.readNow(got);
      replies.feed(got);
    }
  }
}

}  // namespace

std::optional<PrinterCondition> conditionOfLpStatus(int status) {
  if ((status & LP_POUTPA) != 0) return PrinterCondition::PaperOut;
  // Not selected (offline), or the error line active (it is active low).
  if ((status & LP_PSELECD) == 0 || (status & LP_PERRORP) == 0) return PrinterCondition::Fault;
  return std::nullopt;
}

Error PrinterLine::open(const std::string& target, const PrinterLimits& limits) {
  close();
  shown_ = shownTarget(target);
  if (isNetworkTarget(target)) {
    NetworkTarget where;
    if (Error e = parseNetworkTarget(target, where)) return e;
    if (Error e = connectPrinter(where, shown_, limits.connect, &fd_)) return e;
    network_ = true;
    canRead_ = true;
    return {};
  }
  if (target.empty() || target.front() != '/') return Error::msg(kNotAPathText);
  if (int err = systemPathError(target)) return pathError("open", shown_, err);
  // The open does not wait: a FIFO that nobody reads would otherwise block it forever, stopping
  // every later print and the job loop behind it; it fails at once with "no such device or
  // address" instead. A serial line likewise does not wait for its carrier. The writes do not
  // wait either: the road polls.
  const int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
    fd_ = ::open(target.c_str(), O_RDWR | flags);
    if (fd_ >= 0) {
      canRead_ = true;
      usbLp_ = major(st.st_rdev) == kUsbPrinterMajor;
      return {};
    }
    // A device this user may write to but not read from still prints; it just cannot answer.
    if (!refusedForPermission(errno)) return pathError("open", shown_, errno);
  }
  fd_ = ::open(target.c_str(), O_WRONLY | flags | (mayCreate(target) ? O_CREAT : 0), 0644);
  if (fd_ < 0) return pathError("open", shown_, errno);
  return {};
}

std::optional<PrinterCondition> PrinterLine::kernelCondition() const {
  if (!usbLp_ || fd_ < 0) return std::nullopt;
  int status = 0;
  if (::ioctl(fd_, LPGETSTATUS, &status) != 0) return std::nullopt;
  return conditionOfLpStatus(status);
}

bool PrinterLine::readNow(std::string& into) {
  if (fd_ < 0 || !canRead_) return false;
  char buf[kReadPiece];
  const ssize_t n =
      network_ ? ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) : ::read(fd_, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  return false;
}

void PrinterLine::close() {
  if (fd_ < 0) return;
  if (network_) {
    closePrinterConnection(fd_);
  } else {
    ::close(fd_);  // its error tells nothing the write did not
  }
  fd_ = -1;
  network_ = canRead_ = usbLp_ = false;
}

DocumentEnd runDocument(PrinterLine& line, std::string_view document, ProofMode mode,
                        const ProcessId& id, const PrinterLimits& limits, DocumentWatch& watch,
                        const DocumentEvents& events) {
  Road road(line, limits, watch, events);
  DocumentEnd end;
  end.mode = mode;
  auto finish = [&](Road::Step step) {
    end.outcome.sent = road.sent();
    end.said = road.said();
    switch (step) {
      case Road::Step::Done:
        break;
      case Road::Step::Ended:
        end.outcome.err = Error::msg(road.sent() ? kNotFinishedError : kNotSentError);
        break;
      case Road::Step::GaveUp:
        end.outcome.err = Error::msg(kNotFinishedError);
        break;
      case Road::Step::Failed:
        end.outcome.err = road.err();
        break;
      case Road::Step::NoWord:
        // A printer on trial is one that cannot confirm: its documents print as on a one-way
        // printer. One that did confirm and now does not leaves this document's fate unknown.
        if (mode != ProofMode::Unknown) end.outcome.err = Error::msg(kNotFinishedError);
        end.mode = ProofMode::None;
        break;
    }
    return end;
  };
  if (Road::Step s = road.write(document); s != Road::Step::Done) return finish(s);
  if (mode == ProofMode::None || !line.canRead()) return finish(Road::Step::Done);
  ProofMode learned = mode;
  const Road::Step s = road.waitForWord(mode, id, &learned);
  if (s == Road::Step::Done) {
    end.mode = learned;
    end.outcome.confirmed = true;
  }
  return finish(s);
}

}  // namespace nubo
