// The heartbeat against fakes of the service, the printer port and the clock: its beat, what it
// publishes and what it does with the service's answers, in fake time. The loop runs on the
// test's own thread and ends at a chosen wait.
#include "cloud/heartbeat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/work_loop.h"
#include "core/app.h"
#include "core/log.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_search.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using test::FakeCloudService;
using Answer = FakeCloudService::Answer;
using Call = FakeCloudService::Call;

constexpr const char* kStatusPath = "/api/pos-agent/status";

TEST(StatusReportBody, SendsNoKind) {
  PrinterStatus p{"/dev/usb/lp0", "file", true, "Lista"};
  EXPECT_EQ(statusReportBody(p, "caja1"),
            R"({"printer_name":"/dev/usb/lp0","printer_ok":true,"printer_detail":"Lista",)"
            R"("version":"0.1.1","host_name":"caja1"})");
}

TEST(NextBeat, KeepsTheGridAndDropsMissedBeats) {
  const auto t0 = Context::Clock::time_point{} + 1000s;
  const struct {
    const char* name;
    Context::Clock::duration sinceStart;
    Context::Clock::duration next;
  } cases[] = {
      {"at the start", 0s, 30s},  {"just after the start", 1ms, 30s}, {"on a beat", 30s, 60s},
      {"a late cycle", 31s, 60s}, {"three beats missed", 125s, 150s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextBeat(t0, 30s, t0 + c.sinceStart), t0 + c.next);
  }
}

// ---- The loop.

class HeartbeatLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    Logger::setFd(logFd);
  }
  void TearDown() override {
    agent.reset();
    Logger::setFd(-1);
    ::close(logFd);
  }

  // A fresh agent, paired as "tok" or not, its printer chosen and the fake port answering ready,
  // with a fresh clock, lifetime and service, and the product's own period (30 s).
  void makeAgent(bool paired) {
    agent.reset();
    Config cfg;
    cfg.Printer = kTarget;  // only the fake port sees it
    if (paired) cfg.Token = "tok";
    port = std::make_shared<test::FakePrinterPort>();
    port->setStatus(ready);
    clock = std::make_unique<test::FakeClock>();
    life = Context::background().withCancel();
    agent = std::make_unique<test::AgentParts>(test::settingsIn(dir), std::move(cfg), port);
    start = clock->monotonicNow();
    checks.clear();
    reports.clear();
    port->afterCheck = [this] { checks.push_back(sinceStart()); };
  }

  // Runs the loop until its wait number `waits`: afterEachWait(n) runs at the end of wait n (from
  // 1), before the loop goes on. Each report is answered by answer(n), n counting reports from 1,
  // noted at the fake time it went out.
  void run(std::size_t waits, std::function<Answer(std::size_t report)> answer,
           std::function<void(std::size_t wait)> afterEachWait = nullptr) {
    std::size_t waited = 0;
    clock->afterWait = [&] {
      ++waited;
      if (afterEachWait) afterEachWait(waited);
      if (waited == waits) life.cancel();
    };
    cloud = std::make_unique<FakeCloudService>([&](const Call& c) {
      if (c.method != "POST" || c.path != kStatusPath) return Answer{Error::msg("no esperado")};
      reports.push_back(sinceStart());
      return answer(reports.size());
    });
    Heartbeat(agent->app, *cloud, agent->printer, *clock).heartbeatLoop(life);
  }

  double sinceStart() {
    return std::chrono::duration<double>(clock->monotonicNow() - start).count();
  }
  std::vector<double> waitsInSeconds() const {
    std::vector<double> out;
    for (auto w : clock->waits()) out.push_back(std::chrono::duration<double>(w).count());
    return out;
  }
  std::string logText() const { return test::readWholeFile(logPath); }

  static constexpr const char* kTarget = "/dev/usb/lp0";
  const PrinterStatus ready{kTarget, "file", true, "Lista"};

  test::TempDir dir;
  const std::string logPath = dir.file("agent.log");
  int logFd = -1;
  std::shared_ptr<test::FakePrinterPort> port;
  std::unique_ptr<test::FakeClock> clock;
  std::unique_ptr<test::AgentParts> agent;
  std::unique_ptr<FakeCloudService> cloud;
  Context life = Context::background().withCancel();
  Clock::MonotonicTime start;
  std::vector<double> checks, reports;  // seconds of fake time since the loop started
};

// The beat is counted from the loop's start: a report that takes a while does not push the next
// beat back, and one that runs past a beat is followed at once by one beat for all it missed.
TEST_F(HeartbeatLoop, BeatsOnAFixedGridFromItsStart) {
  const struct {
    const char* name;
    bool paired;
    std::vector<Clock::Duration> reportTakes;  // per report; 0 for the rest
    std::vector<double> checks;                // seconds since the start
    std::vector<double> reports;
    std::vector<double> waits;
  } cases[] = {
      {"paired: at once, then every 30 s", true, {}, {0, 30, 60}, {0, 30, 60}, {30, 30, 30}},
      {"unpaired: the printer on the beat, nothing sent", false, {}, {0, 30, 60}, {}, {30, 30, 30}},
      {"a report that ends before the next beat keeps the grid",
       true,
       {10s},
       {0, 30, 60},
       {0, 30, 60},
       {20, 30, 30}},
      {"a report that ends on a beat is followed at once",
       true,
       {30s},
       {0, 30, 60, 90},
       {0, 30, 60, 90},
       {30, 30, 30}},
      {"a slow report is followed at once, once for every beat it missed",
       true,
       {70s},
       {0, 70, 90, 120},
       {0, 70, 90, 120},
       {20, 30, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(c.paired);
    run(3, [&](std::size_t n) {
      if (n <= c.reportTakes.size()) clock->advance(c.reportTakes[n - 1]);
      return Answer{};
    });
    EXPECT_EQ(checks, c.checks);
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(waitsInSeconds(), c.waits);
  }
}

// A wake-up (a USB printer plugged in or pulled out) brings the next beat forward; the grid of
// the beats after it stays, and wake-ups close together make one early beat a second at most.
TEST_F(HeartbeatLoop, AWakeUpBringsABeatForward) {
  const struct {
    const char* name;
    std::vector<double> wakeAfter;  // per wait (from 1): seconds of fake time, then the wake-up
    std::vector<double> reports;
    std::vector<double> waits;
  } cases[] = {
      {"woken 10 s into a period", {10}, {0, 10, 30, 60}, {30, 20, 30, 30}},
      {"woken right after a beat: a second later", {0}, {0, 1, 30, 60}, {30, 1, 29, 30, 30}},
      {"woken twice in a row", {10, 0.5}, {0, 10, 11, 30}, {30, 20, 0.5, 19, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    cloud = std::make_unique<FakeCloudService>([&](const Call&) {
      reports.push_back(sinceStart());
      return Answer{};
    });
    Heartbeat heartbeat(agent->app, *cloud, agent->printer, *clock);
    std::size_t waited = 0;
    clock->afterWait = [&] {
      ++waited;
      if (waited <= c.wakeAfter.size()) {
        clock->advance(std::chrono::duration_cast<Clock::Duration>(
            std::chrono::duration<double>(c.wakeAfter[waited - 1])));
        heartbeat.wake();
      }
      if (reports.size() == c.reports.size()) life.cancel();
    };
    heartbeat.heartbeatLoop(life);
    EXPECT_EQ(reports, c.reports);
    EXPECT_EQ(waitsInSeconds(), c.waits);
  }
}

// Every beat stores the status it found; the panel hears of it only when it differs from the one
// stored, whoever stored that.
TEST_F(HeartbeatLoop, PublishesThePrinterOnlyWhenItChanges) {
  const PrinterStatus otherDetail{kTarget, "file", true, "Ruta no disponible"};
  const PrinterStatus gone{kTarget, "file", false, "Ruta no disponible"};
  const struct {
    const char* name;
    PrinterStatus stored;
    std::vector<PrinterStatus> found;  // by the checks of the three beats
    std::vector<bool> published;       // by each beat
  } cases[] = {
      {"the same as stored", ready, {ready, ready, ready}, {false, false, false}},
      {"the detail alone differs",
       ready,
       {otherDetail, otherDetail, otherDetail},
       {true, false, false}},
      {"zeroed at start-up", {}, {ready, ready, ready}, {true, false, false}},
      {"gone between two beats and back", ready, {ready, gone, ready}, {false, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(false);
    agent->app.setPrinterStatus(c.stored);
    port->setStatus(c.found[0]);
    auto sub = agent->app.subscribe();
    std::vector<bool> published;
    std::vector<PrinterStatus> stored;
    // Each wait follows one beat: what it published and stored is looked at there.
    run(
        3, [](std::size_t) { return Answer{}; },
        [&](std::size_t wait) {
          published.push_back(sub->tryTake());
          stored.push_back(agent->app.printerStatus());
          if (wait < c.found.size()) port->setStatus(c.found[wait]);
        });
    agent->app.unsubscribe(sub);
    EXPECT_EQ(published, c.published);
    EXPECT_EQ(stored, c.found);
  }
}

// A failed report is dropped: nothing logged, nothing retried, the connection word left to the
// job loop. A refused token unpairs the agent, unless it was replaced while the report was out.
// A report taken shows the link works while the job loop's first long poll still waits for work:
// "connecting" becomes "ok", and no other word of the job loop's changes.
TEST_F(HeartbeatLoop, WhatTheServiceAnswers) {
  const struct {
    const char* name;
    Error answer;  // to the first report; the others are taken
    bool pairedAgainMeanwhile;
    const char* connBefore;
    std::vector<double> reports;
    std::string token;
    Connection conn;
    std::size_t unpairLines;
  } cases[] = {
      {"taken", Error(), false, kConnConnecting, {0, 30, 60}, "tok", {kConnOK, ""}, 0},
      {"taken while the job loop is offline",
       Error(),
       false,
       kConnOffline,
       {0, 30, 60},
       "tok",
       {kConnOffline, ""},
       0},
      {"failed, then taken",
       Error::msg("Velanu respondió 500"),
       false,
       kConnConnecting,
       {0, 30, 60},
       "tok",
       {kConnOK, ""},
       0},
      {"the token refused",
       errUnpaired,
       false,
       kConnConnecting,
       {0},
       "",
       {kConnUnpaired, kDroppedByService},
       1},
      {"the old token refused after a new pairing",
       errUnpaired,
       true,
       kConnConnecting,
       {0, 30, 60},
       "tok2",
       {kConnOK, ""},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(true);
    agent->app.setConn(c.connBefore, "");
    const std::string logBefore = logText();
    run(3, [&](std::size_t n) {
      if (n > 1) return Answer{};
      if (c.pairedAgainMeanwhile) agent->app.updateConfig([](Config& cfg) { cfg.Token = "tok2"; });
      return Answer{c.answer};
    });
    EXPECT_EQ(reports, c.reports);
    for (const Call& call : cloud->calls())
      EXPECT_EQ(call.body, statusReportBody(ready, hostName()));
    EXPECT_EQ(agent->app.token(), c.token);
    EXPECT_EQ(agent->app.connection().word, c.conn.word);
    EXPECT_EQ(agent->app.connection().message, c.conn.message);
    const std::string logged = logText().substr(logBefore.size());
    EXPECT_EQ(test::occurrences(logged, "desvinculado: " + std::string(kDroppedByService) + "\n"),
              c.unpairLines);
    // The first check says how the printer is; the reports themselves add nothing else.
    EXPECT_EQ(test::occurrences(logged, " impresora \"/dev/usb/lp0\": Lista\n"), 1u);
    if (c.unpairLines == 0) {
      EXPECT_EQ(test::occurrences(logged, "\n"), 1u) << logged;
    }
  }
}

// While the record of printed jobs cannot be kept the tickets are refused: the report shows that
// as the printer's problem, with the record's cause as its detail.
TEST_F(HeartbeatLoop, ReportsTheRecordOfPrintedJobsProblemAsThePrinters) {
  makeAgent(true);
  const std::string problem = std::string(kJobsRecordRefusal) + "Es una carpeta: /x";
  agent->app.setJobsRecordError(problem);
  run(1, [](std::size_t) { return Answer{}; });
  ASSERT_EQ(cloud->calls().size(), 1u);
  EXPECT_EQ(cloud->calls()[0].body,
            statusReportBody(PrinterStatus{kTarget, "file", false, problem}, hostName()));
}

}  // namespace
}  // namespace nubo
