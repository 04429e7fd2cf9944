/*
 * Builds the questions sent to a printer and sorts the bytes that come back, which arrive in one
 * stream without a common frame. feed() passes them singly to byte(), which keeps its place
 * between calls, so an answer may be split over several reads. Status and transmit-status bytes
 * count only while one is owed, so the asked methods must be called before their answers are fed.
 * The take methods hand over what was gathered and clear it.
 */
#include "printer/printer_replies.h"

#include <utility>

namespace nubo {

namespace {

constexpr std::uint8_t kIdHeader0 = 0x37;
constexpr std::uint8_t kIdHeader1 = 0x22;
constexpr int kIdLength = 7;  // 37 22 d1 d2 d3 d4 00
constexpr int kStatusPerRound = 3;

// The first byte of an automatic status block: bit 0 and 1 clear, bit 4 set, bit 7 clear.
bool blockHeader(std::uint8_t b) {
  // 0x14 passes, as 0x14 & 0x93 is 0x10; 0x12 does not, because bit 1 is set.
  return (b & 0x93) == 0x10;
}

}  // namespace

ProcessId processIdOf(unsigned n) {
  // Keeps the ID to four digits: 12345 becomes "2345", and 7 becomes "0007".
  n %= 10000;
  return ProcessId{static_cast<char>('0' + n / 1000), static_cast<char>('0' + n / 100 % 10),
                   static_cast<char>('0' + n / 10 % 10), static_cast<char>('0' + n % 10)};
}

std::string processIdText(const ProcessId& id) {
  return std::string(id.begin(), id.end());
}

std::string processIdRequest(const ProcessId& id) {
  std::string r{'\x1d', '(', 'H', '\x06', '\x00', '\x30', '\x30'};
  r.append(id.begin(), id.end());
  return r;
}

std::string transmitStatusRequest() {
  return std::string{'\x1d', 'r', '\x01'};
}

std::string statusQuestions() {
  return std::string{'\x10', '\x04', '\x01', '\x10', '\x04', '\x02', '\x10', '\x04', '\x04'};
}

void PrinterReplies::askedStatus() {
  statusExpected_ += kStatusPerRound;
}

void PrinterReplies::askedTransmitStatus() {
  ++transmitAsked_;
}

void PrinterReplies::forgetStatusQuestions() {
  // A round cut short still counts, with its missing answers left empty; without any answer, an
  // earlier status not yet taken stays.
  if (roundAnswers_ > 0) status_ = round_;
  round_ = {};
  roundAnswers_ = 0;
  statusExpected_ = 0;
}

void PrinterReplies::feed(std::string_view bytes) {
  for (char c : bytes) byte(static_cast<std::uint8_t>(c));
}

void PrinterReplies::byte(std::uint8_t b) {
  if (idBytes_ > 0) {
    bool fits;
    if (idBytes_ == 1) {
      fits = b == kIdHeader1;
    } else if (idBytes_ < kIdLength - 1) {
      fits = b >= '0' && b <= '9';
      // Two header bytes come first, so idBytes_ 2 to 5 fill digits 0 to 3.
      if (fits) idSoFar_[static_cast<std::size_t>(idBytes_ - 2)] = static_cast<char>(b);
    } else {
      fits = b == 0x00;
    }
    if (fits) {
      if (++idBytes_ == kIdLength) {
        ids_.push_back(idSoFar_);
        idBytes_ = 0;
      }
      return;
    }
    // Not an answer after all: what was taken for one is noise, and this byte starts afresh.
    noise_ += static_cast<std::size_t>(idBytes_);
    // After 37 22 31, a 12 adds three bytes to the noise and is then judged as a new byte below.
    idBytes_ = 0;
  }
  if (skipBlock_ > 0) {
    // The rest of a block has bits 4 and 7 clear; a byte that does not was no block after all.
    --skipBlock_;
    if ((b & 0x90) == 0) {
      ++blockTaken_;
      return;
    }
    noise_ += blockTaken_;
    skipBlock_ = 0;
  }
  if (b == kIdHeader0) {
    idBytes_ = 1;
    return;
  }
  if (wellFormedAnswer(b) && statusExpected_ > 0) {
    statusByte(b);
    return;
  }
  if ((b & 0xF0) == 0 && transmitAsked_ > 0) {
    --transmitAsked_;
    ++transmit_;
    return;
  }
  if (blockHeader(b)) {
    skipBlock_ = 3;
    blockTaken_ = 1;
    return;
  }
  ++noise_;
}

void PrinterReplies::statusByte(std::uint8_t b) {
  --statusExpected_;
  // Answers are told apart only by their order, which must match that of statusQuestions().
  std::optional<std::uint8_t>* slots[kStatusPerRound] = {&round_.printer, &round_.offline,
                                                         &round_.paper};
  *slots[roundAnswers_] = b;
  if (++roundAnswers_ == kStatusPerRound) {
    status_ = round_;
    round_ = {};
    roundAnswers_ = 0;
  }
}

std::vector<ProcessId> PrinterReplies::takeProcessIds() {
  return std::exchange(ids_, {});
}

int PrinterReplies::takeTransmitStatus() {
  return std::exchange(transmit_, 0);
}

std::optional<RealtimeAnswers> PrinterReplies::takeStatus() {
  return std::exchange(status_, std::nullopt);
}

}  // namespace nubo
