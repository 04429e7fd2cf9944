#include "printer/print_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "printer/drawer.h"
#include "printer/test_ticket.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_fixture.h"
#include "tests/support/printer_parts.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;

using test::kHangGuard;

class PrintGateTest : public PrinterFixture {};

// A port whose writes wait until the test lets them go, so a test can hold the worker busy.
class GatedPort final : public PrinterPort {
 public:
  Error write(const std::string& target, std::string_view document, std::string_view) override {
    std::unique_lock lock(mu_);
    started_.push_back(target + ":" + std::string(document));
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return {};
  }
  PrinterStatus check(const std::string& target) override {
    return PrinterStatus{target, "file", true, "Lista"};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> started_;
};

TEST_F(PrintGateTest, NoTargetFailsAtOnce) {
  EXPECT_EQ("no hay impresora elegida en Velanu Nubo",
            printer.print(Context::background(), "x", "Velanu prueba").text());
}

TEST(PrinterWorkerTest, DocumentsGoOutOneAtATimeInQueueOrderToTheTargetTheyWereGiven) {
  auto port = std::make_shared<GatedPort>();
  PrinterWorker worker(port);
  auto first = std::async(std::launch::async, [&] {
    return worker.print(Context::background(), "a", "1", "Velanu prueba");
  });
  ASSERT_TRUE(port->waitStarted(1));
  auto second = std::async(std::launch::async, [&] {
    return worker.print(Context::background(), "b", "2", "Velanu prueba");
  });
  EXPECT_EQ(std::future_status::timeout, second.wait_for(100ms));
  EXPECT_EQ(1u, port->started().size());  // the second waits for the first to finish
  port->open();
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  EXPECT_EQ((std::vector<std::string>{"a:1", "b:2"}), port->started());
}

TEST(PrinterWorkerTest, ADocumentWhoseCallerGaveUpBeforeItStartedNeverPrints) {
  auto port = std::make_shared<GatedPort>();
  PrinterWorker worker(port);
  auto first = std::async(std::launch::async, [&] {
    return worker.print(Context::background(), "a", "1", "Velanu prueba");
  });
  ASSERT_TRUE(port->waitStarted(1));
  Context caller = Context::background().withCancel();
  auto second = std::async(std::launch::async,
                           [&] { return worker.print(caller, "b", "2", "Velanu prueba"); });
  EXPECT_EQ(std::future_status::timeout, second.wait_for(50ms));
  caller.cancel();
  ASSERT_EQ(std::future_status::ready, second.wait_for(5s));  // promptly, the port still busy
  EXPECT_EQ(ErrorKind::Cancelled, second.get().kind());
  port->open();
  EXPECT_TRUE(first.get().ok());
  // A later document still prints, and the one given up never did.
  EXPECT_TRUE(worker.print(Context::background(), "c", "3", "Velanu prueba").ok());
  EXPECT_EQ((std::vector<std::string>{"a:1", "c:3"}), port->started());
}

TEST(PrinterWorkerTest, StopFailsWhatIsQueuedAndLeavesABlockedWriteBehindWithinItsLimit) {
  auto port = std::make_shared<GatedPort>();
  auto worker = std::make_unique<PrinterWorker>(port);
  auto blocked = std::async(std::launch::async, [&] {
    return worker->print(Context::background().withTimeout(10s), "a", "1", "Velanu prueba");
  });
  ASSERT_TRUE(port->waitStarted(1));
  auto queued = std::async(std::launch::async, [&] {
    return worker->print(Context::background(), "b", "2", "Velanu prueba");
  });
  EXPECT_EQ(std::future_status::timeout, queued.wait_for(50ms));
  auto before = std::chrono::steady_clock::now();
  worker->stop(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kHangGuard);
  EXPECT_EQ(kPrinterStoppedText, queued.get().text());
  EXPECT_EQ(kPrinterStoppedText, worker->print(Context::background(), "c", "3", "x").text());
  // The write left behind finishes when the device takes it; only the port and the queue were
  // kept alive for it.
  port->open();
  EXPECT_TRUE(blocked.get().ok());
  worker.reset();
  EXPECT_EQ((std::vector<std::string>{"a:1"}), port->started());
}

// A port whose document for "held" is held, then goes on for a moment, then is held again, each
// step when the test says; while held the second time it waits for the worker's wake. Documents
// for other targets print at once.
class RelapsingPort final : public PrinterPort {
 public:
  Error write(const std::string&, std::string_view, std::string_view) override { return {}; }
  PrintOutcome print(const std::string& target, std::string_view document, std::string_view,
                     DocumentWatch& watch) override {
    if (target != "held") {
      std::lock_guard lock(mu_);
      printed_.push_back(target + ":" + std::string(document));
      cv_.notify_all();
      return PrintOutcome{Error(), true, true};
    }
    const PrinterStatus stuck{target, "file", false, "La impresora no responde"};
    const Error refusal = Error::msg("la impresora no responde");
    watch.held(stuck, refusal);
    waitAllowed(1);
    watch.going(PrinterStatus{target, "file", true, "Lista"});
    reached(1);
    waitAllowed(2);
    watch.held(stuck, refusal);
    reached(2);
    // Held again: the worker gives the document up when work for another printer waits.
    pollfd p{watch.wakeFd(), POLLIN, 0};
    const bool woken = ::poll(&p, 1, static_cast<int>(kHangGuard / 1ms)) == 1 && watch.endNow();
    std::lock_guard lock(mu_);
    givenUp_ = woken;
    return PrintOutcome{Error::msg(woken ? "dejado" : "nadie lo despertó"), true, false};
  }
  PrinterStatus check(const std::string& target) override {
    return PrinterStatus{target, "file", true, "Lista"};
  }

  // Lets the held document take step n, and waits until it has.
  void allow(int n) {
    std::unique_lock lock(mu_);
    allowed_ = n;
    cv_.notify_all();
    cv_.wait_for(lock, kHangGuard, [&] { return reached_ >= n; });
  }
  bool waitPrinted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHangGuard, [&] { return printed_.size() >= n; });
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }
  bool givenUp() {
    std::lock_guard lock(mu_);
    return givenUp_;
  }

 private:
  void waitAllowed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHangGuard, [&] { return allowed_ >= n; });
  }
  void reached(int n) {
    std::lock_guard lock(mu_);
    reached_ = n;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0, reached_ = 0;
  std::vector<std::string> printed_;
  bool givenUp_ = false;
};

// Work for another printer that came while the held printer seemed to go on again is not left
// behind it when that printer is held once more: the held document is given up for it.
TEST(PrinterWorkerTest, WorkForAnotherPrinterGivesUpADocumentHeldAgain) {
  auto port = std::make_shared<RelapsingPort>();
  PrinterWorker worker(port);
  PrintJob stuck = worker.submit("held", "1", "Velanu ticket");
  ASSERT_EQ(PrintJob::Stage::Held, stuck.wait(Context::background().withTimeout(kHangGuard)));
  port->allow(1);  // it goes on: nothing holds the worker any more
  PrintJob other = worker.submit("other", "2", "Velanu ticket");
  port->allow(2);  // and is held again, with the other printer's document waiting
  EXPECT_TRUE(port->waitPrinted(1));
  EXPECT_EQ((std::vector<std::string>{"other:2"}), port->printed());
  EXPECT_EQ(PrintJob::Stage::Done, other.wait(Context::background().withTimeout(kHangGuard)));
  EXPECT_TRUE(other.outcome().err.ok());
  EXPECT_TRUE(port->givenUp());
}

// A port whose targets named "dev:..." talk to the printer when checked, and whose writes wait
// until the test lets them go. Every call is recorded in order.
class TalkingPort final : public PrinterPort {
 public:
  Error write(const std::string& target, std::string_view document, std::string_view) override {
    std::unique_lock lock(mu_);
    calls_.push_back("write " + target + ":" + std::string(document));
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return {};
  }
  PrinterStatus check(const std::string& target) override {
    std::lock_guard lock(mu_);
    calls_.push_back("check " + target);
    return PrinterStatus{target, "file", true, "Preguntada " + std::to_string(++asked_)};
  }
  bool checkTalksToPrinter(const std::string& target) override {
    return target.starts_with("dev:");
  }
  PrinterStatus checkQuietly(const std::string& target) override {
    return PrinterStatus{target, "file", true, "Sin preguntar"};
  }
  void setOpen(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  bool waitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int asked_ = 0;
  std::vector<std::string> calls_;
};

TEST(PrintGateCheck, AskingThePrinterWaitsItsTurnButNotForLong) {
  test::TempDir tmp;
  auto port = std::make_shared<TalkingPort>();
  test::PrinterParts parts(test::settingsIn(tmp), Config{}, port);
  PrintGate gate(parts.app, parts.worker, 200ms);
  parts.choosePrinter("dev:a");
  EXPECT_EQ("Preguntada 1", gate.checkPrinterNow(Context::background()).Detail);

  // A document holds the worker: the check waits its limit, then the last word stands.
  port->setOpen(false);
  auto held = std::async(std::launch::async,
                         [&] { return gate.print(Context::background(), "1", "Velanu ticket"); });
  ASSERT_TRUE(port->waitCalls(2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ((PrinterStatus{"dev:a", "file", true, "Preguntada 1"}),
            gate.checkPrinterNow(Context::background()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  // A printer chosen meanwhile has no last word: it is looked at without asking.
  parts.choosePrinter("dev:b");
  EXPECT_EQ((PrinterStatus{"dev:b", "file", true, "Sin preguntar"}),
            gate.checkPrinterNow(Context::background()));
  EXPECT_EQ("Sin preguntar", parts.app.printerStatus().Detail);
  // A plain file is looked at at once, whatever the worker does.
  parts.choosePrinter("/plain");
  EXPECT_EQ("Preguntada 2", gate.checkPrinterNow(Context::background()).Detail);

  // Queued behind the document, a check comes after it.
  parts.choosePrinter("dev:b");
  auto queued = std::async(std::launch::async, [&] {
    PrintGate patient(parts.app, parts.worker);
    return patient.checkPrinterNow(Context::background());
  });
  EXPECT_EQ(std::future_status::timeout, queued.wait_for(100ms));
  port->setOpen(true);
  EXPECT_TRUE(held.get().ok());
  EXPECT_EQ("Preguntada 3", queued.get().Detail);
  EXPECT_EQ(
      (std::vector<std::string>{"check dev:a", "write dev:a:1", "check /plain", "check dev:b"}),
      port->calls());
}

TEST_F(PrintGateTest, FailuresDoNotStopLaterPrints) {
  ASSERT_EQ(0, ::mkfifo(inDir("fifo").c_str(), 0644));
  for (const std::string& bad :
       {std::string("COM3"), inDir("fifo"), std::string("/dev/full"), dir_, inDir("missing/lp0")}) {
    SCOPED_TRACE(bad);
    choosePrinter(bad);
    EXPECT_FALSE(printer.print(Context::background(), "x", "Velanu prueba").ok());
  }
  choosePrinter(inDir("ok.bin"));
  EXPECT_TRUE(printer.print(Context::background(), "fine", "Velanu prueba").ok());
  EXPECT_EQ("fine", readAll(inDir("ok.bin")));
}

TEST_F(PrintGateTest, RefreshPublishesTheStatusAndAlwaysNotifies) {
  auto sub = app.subscribe();
  choosePrinter(inDir("missing/lp0"));
  sub->tryTake();
  printer.refreshPrinter(Context::background());
  EXPECT_TRUE(sub->tryTake());
  EXPECT_EQ((PrinterStatus{inDir("missing/lp0"), "file", false, "Ruta no disponible"}),
            app.printerStatus());
  printer.refreshPrinter(Context::background());  // same status again
  EXPECT_TRUE(sub->tryTake());
  app.unsubscribe(sub);
}

// Several documents from the job side (print), the test route and the drawer route at the same
// moment. A FIFO is the target because, unlike an appended file, it takes a large document in
// pieces: without the one worker the pieces of two documents would mix.
TEST_F(PrintGateTest, DocumentsFromEveryPathNeverInterleave) {
  const std::string fifo = inDir("printer");
  app.updateConfig([&](Config& c) {
    c.Printer = fifo;
    c.OrgName = "Panadería Núñez";
    c.AgentName = "Caja 1";
  });
  int reader = fifoReader(fifo);
  ASSERT_GE(reader, 0);
  // Keeps the FIFO from reading as ended between documents.
  int keeper = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  std::string stream;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
      if (n > 0) stream.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kJobThreads = 3, kRounds = 8;
  constexpr std::size_t kJobSize = 200'000;
  auto jobDocument = [&](int thread, int round) {
    const std::string tag = std::to_string(thread) + "." + std::to_string(round);
    return "<" + tag + ">" + std::string(kJobSize, static_cast<char>('a' + thread)) + "</" + tag +
           ">";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kJobThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        EXPECT_TRUE(printer.print(Context::background(), jobDocument(t, r), "Velanu ticket").ok());
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(printer
                      .print(Context::background(),
                             localTestPage("Panadería Núñez", "Caja 1", fifo), "Velanu prueba")
                      .ok());
    }
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) {
      EXPECT_TRUE(
          openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 0).ok());
    }
  });
  for (auto& t : threads) t.join();
  ::close(keeper);
  drain.join();
  ::close(reader);

  const std::string ticket = localTestPage("Panadería Núñez", "Caja 1", fifo);
  const std::string pulse = drawerPulse(0);
  const std::size_t dateAt = ticket.find("Fecha:     ") + 11;
  int tickets = 0, pulses = 0, jobs = 0;
  std::string_view rest = stream;
  while (!rest.empty()) {
    if (rest.starts_with(pulse)) {
      ++pulses;
      rest.remove_prefix(pulse.size());
    } else if (rest.starts_with("\x1b@")) {
      ASSERT_GE(rest.size(), ticket.size());
      std::string got(rest.substr(0, ticket.size())), want = ticket;
      got.replace(dateAt, 16, 16, '#');
      want.replace(dateAt, 16, 16, '#');
      ASSERT_EQ(want, got) << "test ticket " << tickets << " is not whole";
      ++tickets;
      rest.remove_prefix(ticket.size());
    } else {
      ASSERT_TRUE(rest.starts_with("<")) << "document " << jobs + tickets + pulses;
      const std::string tag(rest.substr(1, rest.find('>') - 1));
      const std::string want = jobDocument(tag[0] - '0', std::stoi(tag.substr(2)));
      ASSERT_TRUE(rest.starts_with(want)) << "job " << tag << " is not whole";
      ++jobs;
      rest.remove_prefix(want.size());
    }
  }
  EXPECT_EQ(kJobThreads * kRounds, jobs);
  EXPECT_EQ(kRounds, tickets);
  EXPECT_EQ(kRounds, pulses);
}

}  // namespace
}  // namespace nubo
