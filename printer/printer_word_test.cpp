// The printer's own word: a printer that stops taking data holds its document and stops nothing
// else, and a document is done when the printer says it has printed it. The emulated printer
// stands in for a two-way USB printer (a pseudo-terminal) or a network printer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/log.h"
#include "printer/drawer.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_replies.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::PrinterModel;
using test::PtyPrinter;
using test::StatusAnswers;
using test::TcpPrinter;

const Context kNoLimit = Context::background();

// A ticket of n bytes with no command in it.
std::string ticket(std::size_t n, char fill = 't') {
  return std::string(n, fill);
}

class PrinterWord : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd_ =
        ::open(tmp_.file("agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    Logger::setFd(logFd_);
  }
  void TearDown() override {
    parts_.reset();
    Logger::setFd(-1);
    ::close(logFd_);
  }

  // The agent's parts with these limits, the printer at target chosen and checked once (so the
  // agent knows whether it talks back).
  test::PrinterParts& agent(const std::string& target, PrinterLimits limits) {
    parts_ = std::make_unique<test::PrinterParts>(test::settingsIn(tmp_), Config{},
                                                  std::make_shared<DevicePort>(limits));
    parts_->choosePrinter(target);
    parts_->printer.refreshPrinter(kNoLimit);
    return *parts_;
  }

  // Waits until the panel's printer status satisfies pred; false after limit.
  bool waitStatus(const std::function<bool(const PrinterStatus&)>& pred,
                  std::chrono::milliseconds limit = 10s) {
    auto sub = parts_->app.subscribe();
    const auto until = SteadyClock::now() + limit;
    bool ok = pred(parts_->app.printerStatus());
    while (!ok && SteadyClock::now() < until) {
      sub->wait(kNoLimit, until - SteadyClock::now());
      ok = pred(parts_->app.printerStatus());
    }
    parts_->app.unsubscribe(sub);
    return ok;
  }

  std::string logText() { return test::readWholeFile(tmp_.file("agent.log")); }

  test::TempDir tmp_;
  int logFd_ = -1;
  std::unique_ptr<test::PrinterParts> parts_;
};

// Limits short enough for a test; the stall is still far above any pause of a printer that
// reads.
constexpr PrinterLimits kQuick{.answer = 300ms,
                               .stall = 500ms,
                               .hold = 10min,
                               .statusEvery = 100ms,
                               .learn = 300ms,
                               .confirm = 2s};

TEST_F(PrinterWord, APrinterThatStopsTakingDataStopsNothingElseAndComesBackByItself) {
  PtyPrinter pty;
  ASSERT_TRUE(pty.ok());
  test::PrinterParts& a = agent(pty.path(), kQuick);
  ASSERT_EQ("Lista", a.app.printerStatus().Detail);

  // The printer stops reading mid-ticket; the ticket is far larger than the line's buffers.
  pty.setReading(false);
  const std::string first = ticket(1 << 20, 'a');
  auto held = std::async(std::launch::async,
                         [&] { return a.printer.print(kNoLimit, first, "Velanu ticket"); });
  ASSERT_EQ(std::future_status::ready, held.wait_for(10s));
  EXPECT_EQ(kNotRespondingError, held.get().text());
  EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return !s.OK; }));
  EXPECT_EQ(kNotRespondingText, a.app.printerStatus().Detail);

  // Later work for it is answered at once, with the printer's status; nothing of it is written.
  const auto start = SteadyClock::now();
  EXPECT_EQ(kNotRespondingError, a.printer.print(kNoLimit, "second\n", "Velanu ticket").text());
  EXPECT_EQ(kNotRespondingError,
            openDrawerLocal(a.printer, kNoLimit, "Prueba desde el ordenador", 0).text());
  const PrinterStatus checked = a.printer.checkPrinterNow(kNoLimit);
  EXPECT_FALSE(checked.OK);
  EXPECT_EQ(kNotRespondingText, checked.Detail);
  EXPECT_LT(SteadyClock::now() - start, 3s);

  // It reads again: the held ticket goes out whole and is confirmed, the status returns, and
  // the next ticket prints.
  pty.setReading(true);
  ASSERT_TRUE(pty.waitUntil([](const auto& v) { return v.confirmed >= 1; }));
  EXPECT_TRUE(pty.printed() == first);
  EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.OK; }))
      << ::testing::PrintToString(a.app.printerStatus());
  EXPECT_TRUE(a.printer.print(kNoLimit, "third\n", "Velanu ticket").ok());
  EXPECT_TRUE(pty.printed() == first + "third\n");
}

TEST_F(PrinterWord, AMerelyBusyPrinterIsNotStuck) {
  // 200 kB/s through a 4 kB buffer: a ticket takes a moment, and its bytes never stop flowing.
  PtyPrinter pty(PrinterModel{.speed = 200'000});
  ASSERT_TRUE(pty.ok());
  test::PrinterParts& a = agent(pty.path(), PrinterLimits{.stall = 2s});
  std::vector<std::future<Error>> tickets;
  for (char c : {'a', 'b', 'c'}) {
    tickets.push_back(std::async(std::launch::async, [&, c] {
      return a.printer.print(kNoLimit, ticket(40'000, c), "Velanu ticket");
    }));
  }
  for (auto& t : tickets) EXPECT_TRUE(t.get().ok());
  EXPECT_EQ(120'000u, pty.printed().size());
  EXPECT_EQ(3u, pty.confirmedIds().size());
}

TEST_F(PrinterWord, TheStopWakesADocumentStuckOnItsPrinter) {
  PtyPrinter pty;
  ASSERT_TRUE(pty.ok());
  test::PrinterParts& a = agent(pty.path(), kQuick);
  pty.setReading(false);
  PrintJob job = a.worker.submit(pty.path(), ticket(1 << 20), "Velanu ticket");
  ASSERT_EQ(PrintJob::Stage::Held, job.wait(kNoLimit));
  const auto start = SteadyClock::now();
  a.worker.stop(100ms);
  EXPECT_LT(SteadyClock::now() - start, 3s);
  ASSERT_EQ(PrintJob::Stage::Done, job.wait(kNoLimit));
  EXPECT_EQ(kNotFinishedError, job.outcome().err.text());
  EXPECT_TRUE(job.outcome().sent);
  EXPECT_FALSE(job.outcome().confirmed);
}

TEST_F(PrinterWord, TheResultComesWithThePrintersWordNeverBefore) {
  // 20 kB/s: the 10 kB ticket takes half a second to print after it has all been taken.
  PtyPrinter pty(PrinterModel{.speed = 20'000, .buffer = 16'384});
  ASSERT_TRUE(pty.ok());
  test::PrinterParts& a = agent(pty.path(), PrinterLimits{});
  const std::string doc = ticket(10'000);
  PrintJob job = a.worker.submit(pty.path(), doc, "Velanu ticket");
  // A word on someone else's document changes nothing.
  pty.send(std::string("\x37\x22"
                       "0000",
                       6) +
           std::string(1, '\0'));
  ASSERT_EQ(PrintJob::Stage::Done, job.wait(kNoLimit));
  EXPECT_TRUE(job.outcome().err.ok());
  EXPECT_TRUE(job.outcome().confirmed);
  EXPECT_EQ(doc.size(), pty.printed().size());  // all on paper when the word came
  EXPECT_EQ(kProofConfirms, a.app.printerStatus().Proof);
}

TEST_F(PrinterWord, TheRollEndingMidTicketHoldsTheResultUntilThePaperIsBack) {
  PtyPrinter pty(PrinterModel{.paper = 300});
  ASSERT_TRUE(pty.ok());
  test::PrinterParts& a = agent(pty.path(), kQuick);
  const std::string doc = ticket(1000);
  PrintJob job = a.worker.submit(pty.path(), doc, "Velanu ticket");
  ASSERT_EQ(PrintJob::Stage::Held, job.wait(kNoLimit));
  EXPECT_EQ(kNoPaperError, job.heldError().text());
  EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.Detail == "Sin papel"; }));
  // Another ticket meanwhile is refused, unwritten.
  EXPECT_EQ(kNoPaperError, a.printer.print(kNoLimit, "other\n", "Velanu ticket").text());

  pty.loadPaper(std::nullopt);
  ASSERT_EQ(PrintJob::Stage::Done, job.wait(kNoLimit, false));
  EXPECT_TRUE(job.outcome().err.ok());
  EXPECT_TRUE(job.outcome().confirmed);
  EXPECT_TRUE(pty.printed() == doc);  // once, whole, and nothing of the other
  EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.OK; }));
}

TEST_F(PrinterWord, AHeldTicketIsGivenUpAtTheHoldLimitAndItsLateWordIsLogged) {
  // Whoever talks to the printer next hears the late word: the next ticket, or a status check
  // that comes first.
  constexpr std::size_t kWordBytes = 7;  // 37 22, the ticket's four digits, NUL
  for (const bool checkFirst : {false, true}) {
    SCOPED_TRACE(checkFirst ? "a check comes first" : "the next ticket");
    PtyPrinter pty(PrinterModel{.paper = 300});
    ASSERT_TRUE(pty.ok());
    PrinterLimits limits = kQuick;
    limits.hold = 300ms;
    test::PrinterParts& a = agent(pty.path(), limits);
    const auto logged = logText().size();
    PrintJob job = a.worker.submit(pty.path(), ticket(1000), "Velanu ticket");
    ASSERT_EQ(PrintJob::Stage::Done, job.wait(kNoLimit, false));
    EXPECT_EQ(kNotFinishedError, job.outcome().err.text());
    EXPECT_TRUE(job.outcome().sent);
    // The paper comes back and the printer finishes the ticket and says so. Its word must have
    // reached the agent's side of the line before the agent talks to the printer again: a word
    // still on its way is flushed with the noise before a question.
    pty.loadPaper(std::nullopt);
    ASSERT_TRUE(pty.waitUntil([](const auto& v) { return v.confirmed >= 1; }));
    ASSERT_TRUE(test::eventually([&] { return pty.readableByAgent() >= kWordBytes; }));
    if (checkFirst) a.printer.refreshPrinter(kNoLimit);
    EXPECT_TRUE(a.printer.print(kNoLimit, "next\n", "Velanu ticket").ok());
    const std::string text = logText().substr(logged);
    EXPECT_NE(std::string::npos, text.find("terminó por fin")) << text;
  }
}

TEST_F(PrinterWord, APrinterThatCannotConfirmCostsOneShortWaitThenPrintsAsOneWay) {
  const struct {
    const char* name;
    PrinterModel model;
    std::string proof;
    int pidAfterThree;       // process ID requests after three tickets
    int transmitAfterThree;  // transmit-status requests after three tickets
  } cases[] = {
      {"knows the process ID response", PrinterModel{}, kProofConfirms, 3, 0},
      {"knows only the transmit-status request", PrinterModel{.processId = false}, kProofConfirms,
       1, 3},
      {"knows neither", PrinterModel{.processId = false, .transmitStatus = false}, kProofNone, 1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPrinter pty(c.model);
    ASSERT_TRUE(pty.ok());
    test::PrinterParts& a = agent(pty.path(), kQuick);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    }
    // Confirmed tickets are on paper; a one-way one may still be on its way there.
    ASSERT_TRUE(pty.waitPrinted(300));
    EXPECT_EQ(300u, pty.printed().size());
    EXPECT_EQ(c.pidAfterThree, pty.processIdRequests());
    EXPECT_EQ(c.transmitAfterThree, pty.transmitStatusRequests());
    EXPECT_TRUE(waitStatus([&](const PrinterStatus& s) { return s.Proof == c.proof; }));
  }
}

TEST_F(PrinterWord, AOneWayPrinterPrintsWithNoWaitPerTicket) {
  PtyPrinter pty;
  ASSERT_TRUE(pty.ok());
  pty.setAnswers(StatusAnswers::silent());
  test::PrinterParts& a = agent(pty.path(), PrinterLimits{});
  EXPECT_EQ(kProofNone, a.app.printerStatus().Proof);
  const int asked = pty.questions();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
  }
  EXPECT_EQ(0, pty.processIdRequests() + pty.transmitStatusRequests());
  EXPECT_EQ(asked, pty.questions());  // its last status stands: nothing is asked per ticket
  ASSERT_TRUE(pty.waitPrinted(300));
}

// Printers that say odd things, or stop saying anything: each ends in a clear state within its
// limit, and nothing is reported printed that the printer did not take, nor printed twice.
TEST_F(PrinterWord, BadAnswersEndInAClearState) {
  {
    SCOPED_TRACE("a confirming printer that answers only some requests");
    PtyPrinter pty(PrinterModel{.answerEvery = 2});
    ASSERT_TRUE(pty.ok());
    test::PrinterParts& a = agent(pty.path(), kQuick);
    // The process ID request goes unanswered, the transmit-status one is answered: it confirms.
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    EXPECT_EQ(kProofConfirms, a.app.printerStatus().Proof);
    // The next goes unanswered: its fate is not known, and the printer is trusted no more.
    EXPECT_EQ(kNotFinishedError, a.printer.print(kNoLimit, ticket(100), "Velanu ticket").text());
    EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.Proof == kProofNone; }));
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    ASSERT_TRUE(pty.waitPrinted(300));
    EXPECT_EQ(300u, pty.printed().size());
  }
  {
    SCOPED_TRACE("a flood after the bytes");
    PtyPrinter pty(PrinterModel{.processId = false, .transmitStatus = false});
    ASSERT_TRUE(pty.ok());
    test::PrinterParts& a = agent(pty.path(), kQuick);
    pty.setAnswers(StatusAnswers::endless());
    const auto start = SteadyClock::now();
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    EXPECT_LT(SteadyClock::now() - start, 5s);
    EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.Proof == kProofNone; }));
    EXPECT_TRUE(pty.waitPrinted(100));
    EXPECT_EQ(100u, pty.printed().size());
  }
  {
    SCOPED_TRACE("answers one byte at a time");
    PtyPrinter pty;
    ASSERT_TRUE(pty.ok());
    pty.setSplitAnswers(true);
    test::PrinterParts& a = agent(pty.path(), kQuick);
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    EXPECT_EQ(kProofConfirms, a.app.printerStatus().Proof);
  }
  {
    SCOPED_TRACE("a network printer that closes after the bytes");
    TcpPrinter tcp(PrinterModel{.hangUpAfter = 100});
    ASSERT_TRUE(tcp.ok());
    test::PrinterParts& a = agent(tcp.target(), kQuick);
    EXPECT_TRUE(a.printer.print(kNoLimit, ticket(100), "Velanu ticket").ok());
    EXPECT_TRUE(waitStatus([](const PrinterStatus& s) { return s.Proof == kProofNone; }));
    ASSERT_TRUE(tcp.waitDocuments(1));
    EXPECT_EQ(std::vector<std::string>{ticket(100)}, tcp.documents());
  }
  {
    SCOPED_TRACE("unplugged mid-ticket");
    auto pty = std::make_unique<PtyPrinter>();
    ASSERT_TRUE(pty->ok());
    test::PrinterParts& a = agent(pty->path(), kQuick);
    pty->setReading(false);
    PrintJob job = a.worker.submit(pty->path(), ticket(1 << 20), "Velanu ticket");
    ASSERT_EQ(PrintJob::Stage::Held, job.wait(kNoLimit));
    pty.reset();
    ASSERT_EQ(PrintJob::Stage::Done, job.wait(kNoLimit.withTimeout(10s), false));
    EXPECT_FALSE(job.outcome().err.ok());
    EXPECT_TRUE(job.outcome().sent);
    EXPECT_FALSE(job.outcome().confirmed);
  }
}

}  // namespace
}  // namespace nubo
