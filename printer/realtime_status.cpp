#include "printer/realtime_status.h"

#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace nubo {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes already waiting before the questions are stale (an answer to someone else, or noise);
// more than this many means the device talks on its own and cannot be asked.
constexpr std::size_t kMostStaleBytes = 256;
// A printer says nothing after its answers; a device still talking this long after the last
// one was not answering these questions.
constexpr std::chrono::milliseconds kQuietAfterAnswers{20};

int millisUntil(SteadyClock::time_point deadline) {
  const auto left = deadline - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounded up, so a wait never ends just before the deadline and spins.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Whether a byte can be read before deadline. A hang-up or an error without data is no.
bool readableBy(int fd, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, millisUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && (p.revents & POLLIN) != 0;
  }
}

// One byte, waiting for it until deadline.
std::optional<std::uint8_t> readByteBy(int fd, SteadyClock::time_point deadline) {
  while (readableBy(fd, deadline)) {
    std::uint8_t b;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) return std::nullopt;
  }
  return std::nullopt;
}

// Takes away what is waiting (keeping it in *stale when given); false when it does not stop
// coming.
bool dropStaleBytes(int fd, std::string* stale) {
  char junk[64];
  std::size_t dropped = 0;
  for (;;) {
    const ssize_t n = ::read(fd, junk, sizeof junk);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      if (dropped > kMostStaleBytes) return false;
      if (stale != nullptr) stale->append(junk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing more now, the end, or a device that cannot be read
  }
  // What is still on its way on a serial line or pseudo-terminal; other devices say ENOTTY.
  ::tcflush(fd, TCIFLUSH);
  return true;
}

bool sendBytes(int fd, const std::uint8_t (&question)[3]) {
  for (;;) {
    // A socket whose printer has gone would raise SIGPIPE on write().
    ssize_t sent = ::send(fd, question, sizeof question, MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) sent = ::write(fd, question, sizeof question);
    if (sent < 0 && errno == EINTR) continue;
    return sent == static_cast<ssize_t>(sizeof question);
  }
}

bool sendQuestion(int fd, std::uint8_t n) {
  const std::uint8_t question[3] = {0x10, 0x04, n};
  return sendBytes(fd, question);
}

}  // namespace

bool wellFormedAnswer(std::uint8_t b) {
  return (b & 0x93) == 0x12;
}

PrinterCondition conditionOf(const RealtimeAnswers& a) {
  const auto has = [](const std::optional<std::uint8_t>& answer, std::uint8_t bits) {
    return answer && (*answer & bits) == bits;
  };
  if (has(a.offline, 0x04)) return PrinterCondition::CoverOpen;
  if (has(a.paper, 0x60) || has(a.offline, 0x20)) return PrinterCondition::PaperOut;
  // Offline with no cause named is a fault too, unless the feed button is what holds it.
  if (has(a.offline, 0x40) || (has(a.printer, 0x08) && !has(a.offline, 0x08))) {
    return PrinterCondition::Fault;
  }
  if (has(a.paper, 0x0C)) return PrinterCondition::PaperNearEnd;
  return PrinterCondition::Ready;
}

std::optional<PrinterCondition> askCondition(int fd, SteadyClock::time_point deadline,
                                             std::string* stale) {
  if (!dropStaleBytes(fd, stale)) return std::nullopt;
  RealtimeAnswers answers;
  bool any = false;
  // One question at a time, so each answer is known to belong to its question.
  for (auto [n, slot] :
       {std::pair{std::uint8_t{1}, &answers.printer}, std::pair{std::uint8_t{2}, &answers.offline},
        std::pair{std::uint8_t{4}, &answers.paper}}) {
    if (!sendQuestion(fd, n)) break;
    const auto b = readByteBy(fd, deadline);
    if (!b) break;
    if (!wellFormedAnswer(*b)) return std::nullopt;
    *slot = *b;
    any = true;
  }
  if (!any) return std::nullopt;
  if (readableBy(fd, std::min(deadline, SteadyClock::now() + kQuietAfterAnswers)))
    return std::nullopt;
  return conditionOf(answers);
}

std::optional<std::uint8_t> askStatusByte(int fd, std::uint8_t n, SteadyClock::time_point deadline,
                                          std::string* stale) {
  if (!dropStaleBytes(fd, stale)) return std::nullopt;
  if (!sendQuestion(fd, n)) return std::nullopt;
  const auto b = readByteBy(fd, deadline);
  if (!b || !wellFormedAnswer(*b)) return std::nullopt;
  return b;
}

std::optional<std::string> askPrinterInfo(int fd, std::uint8_t n,
                                          SteadyClock::time_point deadline) {
  if (!dropStaleBytes(fd, nullptr)) return std::nullopt;
  const std::uint8_t question[3] = {0x1d, 'I', n};
  if (!sendBytes(fd, question)) return std::nullopt;
  const auto head = readByteBy(fd, deadline);
  if (head != std::uint8_t{0x5f}) return std::nullopt;
  std::string text;
  for (;;) {
    const auto b = readByteBy(fd, deadline);
    if (!b) return std::nullopt;
    if (*b == 0) break;
    // Not a text this printer would give: the line is saying something else.
    if (*b < 0x20 || *b > 0x7e || text.size() == kMostInfoBytes) return std::nullopt;
    text.push_back(static_cast<char>(*b));
  }
  // Printers pad their texts with blanks.
  const auto end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  const auto start = text.find_first_not_of(' ');
  text.erase(0, start == std::string::npos ? text.size() : start);
  return text;
}

const char* conditionDetail(PrinterCondition c) {
  switch (c) {
    case PrinterCondition::Ready:
      return "Lista";
    case PrinterCondition::PaperNearEnd:
      return "Queda poco papel";
    case PrinterCondition::PaperOut:
      return "Sin papel";
    case PrinterCondition::CoverOpen:
      return "Tapa abierta";
    case PrinterCondition::Fault:
      return "La impresora tiene un error";
  }
  return "Lista";
}

bool conditionPrints(PrinterCondition c) {
  return c == PrinterCondition::Ready || c == PrinterCondition::PaperNearEnd;
}

}  // namespace nubo
