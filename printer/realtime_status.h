// What an ESC/POS printer says of itself when asked in real time (DLE EOT n). A printer answers
// one byte per question, even while it is offline; a device that does not speak the protocol
// answers nothing, or bytes that are not well formed, and then nothing is concluded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace nubo {

enum class PrinterCondition {
  Ready,
  PaperNearEnd,  // prints, but the roll is about to end
  PaperOut,
  CoverOpen,
  Fault,  // offline or in error for another reason
};

// The answers to DLE EOT 1 (printer), 2 (offline cause) and 4 (paper sensor); nothing where no
// answer came.
struct RealtimeAnswers {
  std::optional<std::uint8_t> printer, offline, paper;
};

// Bit 0 clear, bit 1 set, bit 4 set, bit 7 clear: the fixed bits of every answer.
bool wellFormedAnswer(std::uint8_t b);

// What the answers say, the cause that stops printing first (an open cover hides the paper from
// its sensor, so it comes before paper out). Ready when no answer says otherwise.
PrinterCondition conditionOf(const RealtimeAnswers& answers);

// Asks the printer on fd (open for reading and writing, not blocking) and waits for its answers
// until deadline. Nothing when it did not answer, or when what came back is not a well-formed
// answer: a stray or malformed byte, or bytes that keep coming after the answers.
// What was waiting before the questions (at most a few hundred bytes of it) is appended to
// *stale when given: a late answer to an earlier request may be among it.
std::optional<PrinterCondition> askCondition(int fd, std::chrono::steady_clock::time_point deadline,
                                             std::string* stale = nullptr);

// Asks DLE EOT n alone and waits for its one byte until deadline. Nothing when it did not answer
// or the answer is not well formed. Bytes waiting before the question are dropped (appended to
// *stale when given), as askCondition does.
std::optional<std::uint8_t> askStatusByte(int fd, std::uint8_t n,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::string* stale = nullptr);

// Bit 2 of the answer to DLE EOT 1: the level of pin 3 of the drawer kick-out connector, where a
// drawer's switch reports whether it is open. Which level means open differs between drawers.
inline bool drawerPinHigh(std::uint8_t printerAnswer) {
  return (printerAnswer & 0x04) != 0;
}

// What a printer says of itself when asked with GS I n (n 0x42 its maker, 0x43 its model,
// 0x44 its serial number): "_", the text, NUL. Nothing when no such answer came before deadline.
// The text is kept only when it is printable ASCII of at most kMostInfoBytes bytes.
inline constexpr std::uint8_t kInfoMaker = 0x42;
inline constexpr std::uint8_t kInfoModel = 0x43;
inline constexpr std::uint8_t kInfoSerial = 0x44;
inline constexpr std::size_t kMostInfoBytes = 64;
std::optional<std::string> askPrinterInfo(int fd, std::uint8_t n,
                                          std::chrono::steady_clock::time_point deadline);

// The detail that the panel and the service show for a condition ("Lista", "Sin papel"...).
const char* conditionDetail(PrinterCondition c);
// Whether a printer in that condition prints.
bool conditionPrints(PrinterCondition c);

}  // namespace nubo
