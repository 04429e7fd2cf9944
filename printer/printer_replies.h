// What a two-way ESC/POS printer says back while a document is on its way, and the requests that
// make it speak: the process ID response (GS ( H function 48), answered once everything before it
// has printed; the transmit-status request (GS r 1), answered once everything before it has been
// processed; and the real-time status questions (DLE EOT n). The answers come through the same
// line as one byte stream, in any pieces, possibly mixed with bytes of no meaning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "printer/realtime_status.h"

namespace nubo {

// The four bytes that name one document in a process ID request, ASCII digits.
using ProcessId = std::array<char, 4>;

// The ID of number n (0 to 9999) as four digits.
ProcessId processIdOf(unsigned n);
std::string processIdText(const ProcessId& id);

// GS ( H pL pH fn m d1 d2 d3 d4: 1D 28 48 06 00 30 30 d1 d2 d3 d4.
std::string processIdRequest(const ProcessId& id);
// GS r 1: the paper sensor's status, sent back once the data before it is processed.
std::string transmitStatusRequest();
// DLE EOT 1, 2 and 4 in one piece; answered one byte each, in that order, at once.
std::string statusQuestions();

// Reads the stream of bytes that comes back from the printer. Feed it every byte read, in order;
// it says what it found. Bytes that belong to no expected answer are counted as noise and
// otherwise ignored: a printer that sends automatic status blocks, a stray answer to a question
// some document carried, or line noise cannot make an answer up.
class PrinterReplies {
 public:
  // A status round was sent (statusQuestions()): the next three status bytes answer it.
  void askedStatus();
  // A transmit-status request was sent: the next byte of its form answers it.
  void askedTransmitStatus();
  // Status questions that will not be answered any more (their time is up): a round answered in
  // part counts as it is, and later status bytes are noise.
  void forgetStatusQuestions();

  void feed(std::string_view bytes);

  // The process IDs that came back whole (37 22 d1 d2 d3 d4 00), oldest first; taken out.
  std::vector<ProcessId> takeProcessIds();
  // How many transmit-status answers came back; taken out.
  int takeTransmitStatus();
  // A status round answered (all three, or as many as came before forgetStatusQuestions());
  // nothing while none is complete. Taken out.
  std::optional<RealtimeAnswers> takeStatus();
  // Bytes that fit no answer, since the start.
  std::size_t noise() const { return noise_; }

 private:
  void byte(std::uint8_t b);
  void statusByte(std::uint8_t b);

  // A process ID answer being read: how many of its bytes came (0: none).
  int idBytes_ = 0;
  ProcessId idSoFar_{};
  // An automatic status block being skipped: bytes left, and bytes taken for it so far (noise
  // after all when the block turns out to be none).
  int skipBlock_ = 0;
  std::size_t blockTaken_ = 0;
  // Status bytes still expected, over every round asked; the round being read and how many of
  // its three answers came.
  int statusExpected_ = 0;
  RealtimeAnswers round_;
  int roundAnswers_ = 0;
  int transmitAsked_ = 0;

  std::vector<ProcessId> ids_;
  int transmit_ = 0;
  std::optional<RealtimeAnswers> status_;
  std::size_t noise_ = 0;
};

}  // namespace nubo
