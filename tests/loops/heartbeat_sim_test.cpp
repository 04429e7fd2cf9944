// The status heartbeat against the simulated service.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "cloud/heartbeat.h"
#include "cloud/work_loop.h"
#include "tests/loops/loops_fixture.h"

namespace nubo::testing {
namespace {

class HeartbeatTest : public LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    durations.heartbeatPeriod = 60ms;
    makeAgent();
  }
  PrinterStatus printerNow() { return app().printerStatus(); }
};

TEST_F(HeartbeatTest, PublishesThePrinterOnlyWhenItChanges) {
  const PrinterStatus ready{printerPath, "file", true, "Lista"};
  const struct {
    const char* name;
    PrinterStatus stored;
    bool published;
  } cases[] = {
      {"same as stored", ready, false},
      {"detail alone differs", {printerPath, "file", true, "Ruta no disponible"}, true},
      {"zeroed at start-up", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    life = Context::background().withCancel();
    app().setPrinterStatus(c.stored);
    auto sub = app().subscribe();
    startHeartbeat();
    std::this_thread::sleep_for(300ms);  // about five beats
    stopLoops();
    app().unsubscribe(sub);
    EXPECT_EQ(sub->tryTake(), c.published);
    EXPECT_EQ(printerNow(), ready);
  }

  // A printer chosen in a folder that is gone is published at the next beat. The choice itself
  // is published too, with the old status, so each token is read back as the panel would: one
  // of them must carry the new status.
  const PrinterStatus gone{dir + "/gone/p.bin", "file", false, "Ruta no disponible"};
  life = Context::background().withCancel();
  auto sub = app().subscribe();
  std::mutex toldMu;
  std::vector<PrinterStatus> told;
  sub->setListener([&] {
    sub->tryTake();
    PrinterStatus now = printerNow();
    std::lock_guard lock(toldMu);
    told.push_back(now);
  });
  startHeartbeat();
  app().updateConfig([&](Config& cfg) { cfg.Printer = gone.Name; });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(toldMu);
    return std::find(told.begin(), told.end(), gone) != told.end();
  }));
  stopLoops();
  app().unsubscribe(sub);
  EXPECT_EQ(printerNow(), gone);
}

TEST_F(HeartbeatTest, SendsNothingWhileUnpaired) {
  startHeartbeat();
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(printerNow().Detail, "Lista");
}

TEST_F(HeartbeatTest, ReportsOnAFixedBeatWhilePaired) {
  durations.heartbeatPeriod = 100ms;
  makeAgent();
  pairAs();
  startHeartbeat();
  auto at = watchArrivals("/api/pos-agent/status", 1050ms, 0);
  // A beat at once, then one every 100 ms.
  EXPECT_GE(at.size(), 8u);
  EXPECT_LE(at.size(), 12u);
  auto reports = sim.requestsTo("/api/pos-agent/status");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].authorization, "Bearer tok");
  EXPECT_EQ(reports[0].body, statusReportBody({printerPath, "file", true, "Lista"}, hostName()));
}

TEST_F(HeartbeatTest, BeatsMissedDuringASlowReportAreDropped) {
  durations.heartbeatPeriod = 500ms;
  makeAgent();
  pairAs();
  // The first report takes 1100 ms: the beats at 500 and 1000 ms collapse into one that runs
  // as soon as it ends; the next is back on the beat at 1500 ms.
  sim.fault(R"({"path":"/api/pos-agent/status","mode":"slow","delay_ms":1100,"count":1})");
  startHeartbeat();
  auto at = watchArrivals("/api/pos-agent/status", 1800ms, 0);
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 1050ms);
  EXPECT_LT(at[1] - at[0], 1350ms);  // at once, not at the next beat
  EXPECT_GE(at[2] - at[1], 200ms);   // one beat for the missed ones, not one each
}

TEST_F(HeartbeatTest, AFailedReportChangesNothingAndLogsNothing) {
  pairAs();
  std::string logBefore = logText();
  sim.fault(R"({"path":"/api/pos-agent/status","mode":"status","status":500,"count":-1})");
  startHeartbeat();
  ASSERT_TRUE(eventually([&] { return sim.requestsTo("/api/pos-agent/status").size() >= 3; }));
  EXPECT_EQ(logText(), logBefore);
  EXPECT_EQ(conn(), kConnConnecting);
  EXPECT_EQ(token(), "tok");
}

TEST_F(HeartbeatTest, ARevokedTokenUnpairsWithoutTheJobLoop) {
  pairAs();
  sim.revoke();
  startHeartbeat();
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(connErr(), kDroppedByService);
  EXPECT_EQ(token(), "");
  std::size_t reports = sim.requestsTo("/api/pos-agent/status").size();
  EXPECT_EQ(reports, 1u);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/status").size(), reports);
}

}  // namespace
}  // namespace nubo::testing
