// What the agent reads back from a two-way printer while it waits for its word on a document,
// and the requests it sends for it.
#include "printer/printer_replies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "printer/device_document.h"

namespace nubo {
namespace {

// Takes numbers rather than a literal so that a NUL stays inside the string and bytes above 0x7F
// can be written as they go over the line.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// The digits of kId and kAnswer have to agree: the request test expects 4207 in its last four
// bytes, and the cases below expect "4207" whenever kAnswer is fed whole.
const ProcessId kId = processIdOf(4207);
const std::string kAnswer = bytes({0x37, 0x22, '4', '2', '0', '7', 0x00});

TEST(PrinterRequests, TheirBytes) {
  EXPECT_EQ(bytes({0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30, '4', '2', '0', '7'}),
            processIdRequest(kId));
  EXPECT_EQ(bytes({0x1D, 0x72, 0x01}), transmitStatusRequest());
  // The order matters as much as the bytes, since each answer is a single byte and only its place
  // in the round tells which question it belongs to.
  EXPECT_EQ(bytes({0x10, 0x04, 1, 0x10, 0x04, 2, 0x10, 0x04, 4}), statusQuestions());
  EXPECT_EQ("0007", processIdText(processIdOf(7)));
  // Numbers past 9999 wrap around to four digits: 10003 leaves 3, written with its leading zeros
  // as 0003.
  EXPECT_EQ("0003", processIdText(processIdOf(10003)));
}

// Each case gives its pieces to a fresh reader, one feed() per piece, so the cuts between reads
// are part of what is checked. In "among status answers" the round 1A, 32, 72 has a whole process
// ID answer between its first two bytes, itself cut after 37 22; both must come out, with no
// noise.
TEST(PrinterReplies, WhatComesBackInAnyPieces) {
  struct Case {
    const char* name;
    bool askStatus;
    bool askTransmit;
    std::vector<std::string> pieces;
    std::vector<std::string> ids;
    int transmit;
    std::optional<RealtimeAnswers> status;
    std::size_t noise;
  };
  const RealtimeAnswers ready{0x12, 0x12, 0x12};
  // Three different values, so that answers stored under the wrong question fail the comparison;
  // ready, with three equal bytes, could not show that.
  const RealtimeAnswers paperOut{0x1A, 0x32, 0x72};
  // The last number of a case is its noise. A broken header counts whole: 37 22 '4' 'x' gives 4.
  // The six bytes of an unfinished answer give 0, because the seventh may still come.
  const Case cases[] = {
      {"the answer whole", false, false, {kAnswer}, {"4207"}, 0, std::nullopt, 0},
      {"one byte per read",
       false,
       false,
       {"\x37", "\x22", "4", "2", "0", "7", std::string(1, '\0')},
       {"4207"},
       0,
       std::nullopt,
       0},
      {"among status answers",
       true,
       false,
       {bytes({0x1A, 0x37, 0x22}), bytes({'4', '2', '0', '7', 0x00, 0x32}), bytes({0x72})},
       {"4207"},
       0,
       paperOut,
       0},
      {"another document's id is passed on as it is",
       false,
       false,
       {bytes({0x37, 0x22, '0', '0', '0', '1', 0x00}) + kAnswer},
       {"0001", "4207"},
       0,
       std::nullopt,
       0},
      {"a header that turns out no answer is noise, and the answer after it counts",
       false,
       false,
       {bytes({0x37, 0x22, '4', 'x'}) + kAnswer},
       {"4207"},
       0,
       std::nullopt,
       4},
      {"an answer without its last byte is no answer yet",
       false,
       false,
       {kAnswer.substr(0, 6)},
       {},
       0,
       std::nullopt,
       0},
      {"automatic status blocks are skipped",
       false,
       false,
       {bytes({0x14, 0x00, 0x00, 0x0F}) + kAnswer},
       {"4207"},
       0,
       std::nullopt,
       0},
      {"a transmit-status answer counts only when asked",
       false,
       false,
       {bytes({0x00, 0x0C})},
       {},
       0,
       std::nullopt,
       2},
      {"the transmit-status answer", false, true, {bytes({0x00})}, {}, 1, std::nullopt, 0},
      {"status answers only when asked",
       false,
       false,
       {bytes({0x12, 0x12, 0x12})},
       {},
       0,
       std::nullopt,
       3},
      {"a status round", true, false, {bytes({0x12, 0x12}), bytes({0x12})}, {}, 0, ready, 0},
      {"a flood", false, false, {std::string(5000, '\xFF')}, {}, 0, std::nullopt, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrinterReplies r;
    // What was asked must be told before the bytes are fed: the same 12 12 12 is a round after
    // askedStatus() and three bytes of noise without it.
    if (c.askStatus) r.askedStatus();
    if (c.askTransmit) r.askedTransmitStatus();
    for (const std::string& piece : c.pieces) r.feed(piece);
    std::vector<std::string> ids;
    for (const ProcessId& id : r.takeProcessIds()) ids.push_back(processIdText(id));
    EXPECT_EQ(c.ids, ids);
    EXPECT_EQ(c.transmit, r.takeTransmitStatus());
    const auto status = r.takeStatus();
    // The fields below are read through c.status, so both sides must agree on having a value
    // first; a mismatch ends the whole test here, later cases included.
    ASSERT_EQ(c.status.has_value(), status.has_value());
    if (status) {
      EXPECT_EQ(c.status->printer, status->printer);
      EXPECT_EQ(c.status->offline, status->offline);
      EXPECT_EQ(c.status->paper, status->paper);
    }
    // Unlike the answers, noise is not taken out when read; it counts from the reader's start,
    // which here is the start of the case.
    EXPECT_EQ(c.noise, r.noise());
  }
}

TEST(PrinterReplies, AStatusRoundAnsweredInPartCountsWhenItsTimeIsUp) {
  PrinterReplies r;
  r.askedStatus();
  r.feed(bytes({0x1A}));
  // One answer of three is not a round yet, and asking for it too early must not lose the byte: it
  // is still there once the questions are forgotten.
  EXPECT_FALSE(r.takeStatus());
  r.forgetStatusQuestions();
  const auto status = r.takeStatus();
  ASSERT_TRUE(status);
  EXPECT_EQ(0x1A, status->printer);
  EXPECT_FALSE(status->offline);
  // Its late answers are noise now.
  r.feed(bytes({0x12, 0x12}));
  EXPECT_FALSE(r.takeStatus());
  EXPECT_EQ(2u, r.noise());
}

// The status is a set of bits in which 0x08 means no error, 0x10 selected and 0x20 out of paper.
// So 0x18 is a ready printer and 0x38 the same one without paper, while 0x08 lacks the selected
// bit and 0x10 lacks the no-error bit, each a fault.
TEST(KernelPrinterStatus, WhatTheUsbPrinterDriverSays) {
  const struct {
    const char* name;
    int status;
    std::optional<PrinterCondition> condition;
  } cases[] = {
      {"selected, no error", 0x18, std::nullopt},
      {"paper empty", 0x38, PrinterCondition::PaperOut},
      {"not selected", 0x08, PrinterCondition::Fault},
      {"error line active", 0x10, PrinterCondition::Fault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.condition, conditionOfLpStatus(c.status));
  }
}

}  // namespace
}  // namespace nubo
