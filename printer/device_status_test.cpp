// The printer's own word on its state: the real-time status questions, what their answers mean,
// and documents held back while a printer has no paper or an open cover. A pseudo-terminal
// stands in for the USB printer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "printer/drawer.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/realtime_status.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using test::kHangGuard;
using test::PtyPrinter;
using test::StatusAnswers;
using test::StatusCase;
using test::statusCases;

TEST(RealtimeStatus, OnlyTheFixedBitsMakeAnAnswer) {
  for (int b : {0x12, 0x16, 0x1A, 0x1E, 0x32, 0x52, 0x72, 0x7E}) {
    SCOPED_TRACE(b);
    EXPECT_TRUE(wellFormedAnswer(static_cast<std::uint8_t>(b)));
  }
  // bit 0 set, bit 1 clear, bit 4 clear, bit 7 set
  for (int b : {0x13, 0x10, 0x02, 0x92, 0x00, 0xFF, 0x01}) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(wellFormedAnswer(static_cast<std::uint8_t>(b)));
  }
}

// What a printer answers to GS I n, sent back only once the question has come (what waits on the
// line before it is dropped as stale). A text is kept only when it is well formed.
TEST(RealtimeStatus, PrinterInfoAnswersAreKeptOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> text;
  } cases[] = {
      {"maker", std::string("_Approx\0", 8), "Approx"},
      {"padded with blanks", std::string("_  POS-58 II   \0", 16), "POS-58 II"},
      {"empty", std::string("_\0", 2), ""},
      {"no header", std::string("Approx\0", 7), std::nullopt},
      {"a control byte inside", std::string("_App\x01rox\0", 9), std::nullopt},
      {"not ASCII", std::string("_Approx\xc3\xa9\0", 10), std::nullopt},
      {"longer than a name", "_" + std::string(kMostInfoBytes + 1, 'x') + std::string(1, '\0'),
       std::nullopt},
      {"never ends", "_Approx", std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    // The agent's side never blocks, as a printer's line does not.
    ASSERT_EQ(0, ::fcntl(fds[0], F_SETFL, O_NONBLOCK));
    std::string asked;
    std::thread printer([&] {
      char q[3];
      if (::recv(fds[1], q, sizeof q, MSG_WAITALL) == 3) asked.assign(q, 3);
      if (!c.answer.empty()) {
        EXPECT_EQ(ssize_t(c.answer.size()), ::write(fds[1], c.answer.data(), c.answer.size()));
      }
    });
    // A stale byte before the question is not taken for the answer.
    ASSERT_EQ(1, ::write(fds[1], "_", 1));
    EXPECT_EQ(c.text, askPrinterInfo(fds[0], kInfoModel, SteadyClock::now() + 300ms));
    printer.join();
    EXPECT_EQ(std::string("\x1dIC", 3), asked);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(RealtimeStatus, WhatTheAnswersMean) {
  using C = PrinterCondition;
  const std::optional<std::uint8_t> none;
  struct Case {
    const char* name;
    RealtimeAnswers answers;
    C condition;
  } cases[] = {
      {"all well", {0x12, 0x12, 0x12}, C::Ready},
      {"drawer open is no problem", {0x16, 0x12, 0x12}, C::Ready},
      {"roll ends", {0x12, 0x12, 0x72}, C::PaperOut},
      {"stopped at the end of paper", {0x1A, 0x32, none}, C::PaperOut},
      {"only one paper-end bit is not the documented value", {0x12, 0x12, 0x32}, C::Ready},
      {"cover open", {0x1A, 0x16, 0x12}, C::CoverOpen},
      {"cover open hides the paper", {0x1A, 0x36, 0x72}, C::CoverOpen},
      {"error", {0x1A, 0x52, 0x12}, C::Fault},
      {"offline, no cause given", {0x1A, 0x12, 0x12}, C::Fault},
      {"offline, cause not answered", {0x1A, none, none}, C::Fault},
      {"offline while the feed button is held", {0x1A, 0x1A, 0x12}, C::Ready},
      {"paper near its end", {0x12, 0x12, 0x1E}, C::PaperNearEnd},
      {"near end and out: out", {0x12, 0x12, 0x7E}, C::PaperOut},
      {"only the first question answered", {0x12, none, none}, C::Ready},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.condition, conditionOf(c.answers));
  }
}

class DeviceStatus : public PrinterFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }

  // Checks the device and returns the status and how long the check took.
  std::pair<PrinterStatus, SteadyClock::duration> timedCheck(DevicePort& port) {
    const auto start = SteadyClock::now();
    PrinterStatus s = port.check(pty_.path());
    return {s, SteadyClock::now() - start};
  }

  PtyPrinter pty_;
};

TEST_F(DeviceStatus, TheDeviceSaysHowItIs) {
  DevicePort port;
  int asked = 0;
  for (const StatusCase& c : statusCases()) {
    SCOPED_TRACE(c.name);
    pty_.setAnswers(c.answers);
    auto [status, took] = timedCheck(port);
    EXPECT_EQ((PrinterStatus{pty_.path(), "file", c.ok, c.detail}), status);
    EXPECT_LT(took, kHangGuard);  // the answers get half a second
    EXPECT_GT(pty_.questions(), asked);
    asked = pty_.questions();
  }
  // Only the questions reached the printer: nothing was printed.
  EXPECT_EQ("", pty_.printed());
}

TEST_F(DeviceStatus, AnAnswerThatNeverEndsEndsWithinTheLimit) {
  DevicePort port(PrinterLimits{.answer = 200ms});
  pty_.setAnswers(StatusAnswers::endless());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto [status, took] = timedCheck(port);
    // Never a well-formed answer: a printer that cannot say when it has printed either.
    EXPECT_EQ((PrinterStatus{pty_.path(), "file", true, "Lista", kProofNone}), status);
    EXPECT_LT(took, kHangGuard);
  }
}

class HeldBack : public DeviceStatus {
 protected:
  void SetUp() override {
    DeviceStatus::SetUp();
    choosePrinter(pty_.path());
  }

  // The agent's parts in front of a port with the given limits, on the pseudo-terminal.
  std::unique_ptr<test::PrinterParts> partsWith(PrinterLimits limits) {
    auto p = std::make_unique<test::PrinterParts>(test::settingsIn(tmp2_), Config{},
                                                  std::make_shared<DevicePort>(limits));
    p->choosePrinter(pty_.path());
    return p;
  }

  test::TempDir tmp2_;
};

TEST_F(HeldBack, NoPaperOrAnOpenCoverHoldsDocumentsBackUntilFixed) {
  pty_.setAnswers(StatusAnswers::paperOut());
  EXPECT_EQ(kNoPaperError,
            printer.print(Context::background(), "ticket one\n", "Velanu ticket").text());
  EXPECT_EQ(kNoPaperError, printer.print(Context::background(), "test\n", "Velanu prueba").text());
  // The heartbeat's check says so too.
  EXPECT_EQ((PrinterStatus{pty_.path(), "file", false, "Sin papel"}),
            printer.checkPrinterNow(Context::background()));
  EXPECT_EQ("Sin papel", app.printerStatus().Detail);

  pty_.setAnswers(StatusAnswers::coverOpen());
  EXPECT_EQ(kCoverOpenError,
            printer.print(Context::background(), "ticket two\n", "Velanu ticket").text());
  EXPECT_EQ("", pty_.printed());

  // The drawer opens without paper.
  EXPECT_TRUE(openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 0).ok());
  ASSERT_TRUE(pty_.waitPrinted(drawerPulse(0).size()));
  EXPECT_EQ(drawerPulse(0), pty_.printed());

  // Paper back: the next document asks again and prints at once, without waiting for a check.
  pty_.setAnswers(StatusAnswers::ready());
  ASSERT_TRUE(printer.print(Context::background(), "ticket three\n", "Velanu ticket").ok());
  ASSERT_TRUE(pty_.waitPrinted(drawerPulse(0).size() + 13));
  EXPECT_EQ(drawerPulse(0) + "ticket three\n", pty_.printed());
}

TEST_F(HeldBack, AFreshStatusStandsButTheRollEndingMeanwhileIsCaughtAfterTheBytes) {
  auto fresh = partsWith(PrinterLimits{.statusAge = 1h});
  ASSERT_EQ("Lista", fresh->printer.checkPrinterNow(Context::background()).Detail);
  // The roll ends between two heartbeats: the document is not asked about first, so it goes
  // out, and the printer's status while its word is awaited holds it.
  pty_.loadPaper(0);
  EXPECT_EQ(kNoPaperError,
            fresh->printer.print(Context::background(), "one\n", "Velanu ticket").text());
  EXPECT_EQ("Sin papel", fresh->app.printerStatus().Detail);
  // While it is held, another document is refused at once and nothing of it is written.
  const std::size_t received = pty_.buffered();
  EXPECT_EQ(kNoPaperError,
            fresh->printer.print(Context::background(), "two\n", "Velanu ticket").text());
  EXPECT_EQ(received, pty_.buffered());
  // Paper back: the held ticket prints, the status returns by itself.
  pty_.loadPaper(std::nullopt);
  ASSERT_TRUE(pty_.waitPrinted(4));
  ASSERT_TRUE(pty_.waitUntil([](const auto& v) { return v.confirmed >= 1; }));
  EXPECT_EQ("one\n", pty_.printed());
  EXPECT_TRUE(test::eventually([&] { return fresh->app.printerStatus().Detail == "Lista"; }));
}

// A status older than its age is asked again before the document, which is then refused
// unwritten. (One agent on the line: a second one reading it could take the answers.)
TEST_F(HeldBack, AStatusOlderThanItsAgeIsAskedAgainBeforeTheDocument) {
  auto stale = partsWith(PrinterLimits{.statusAge = 0ms});
  ASSERT_EQ("Lista", stale->printer.checkPrinterNow(Context::background()).Detail);
  const int asked = pty_.questions();
  pty_.setAnswers(StatusAnswers::paperOut());
  EXPECT_EQ(kNoPaperError,
            stale->printer.print(Context::background(), "three\n", "Velanu ticket").text());
  EXPECT_EQ("", pty_.printed());
  EXPECT_EQ(0u, pty_.buffered());
  EXPECT_GT(pty_.questions(), asked);
}

TEST_F(HeldBack, ADeviceThatGivesNoStatusPrintsAsBefore) {
  for (StatusAnswers answers :
       {StatusAnswers::silent(), StatusAnswers::garbage(), StatusAnswers::endless()}) {
    auto parts = partsWith(PrinterLimits{.answer = 200ms, .statusAge = 0ms});
    pty_.setAnswers(answers);
    const std::size_t before = pty_.printed().size();
    const int asked = pty_.questions();
    const auto start = SteadyClock::now();
    EXPECT_TRUE(parts->printer.print(Context::background(), "ticket\n", "Velanu ticket").ok());
    EXPECT_LT(SteadyClock::now() - start, kHangGuard);
    EXPECT_GT(pty_.questions(), asked);
    EXPECT_TRUE(pty_.waitPrinted(before + 7));
  }
  EXPECT_EQ("ticket\nticket\nticket\n", pty_.printed());
}

}  // namespace
}  // namespace nubo
