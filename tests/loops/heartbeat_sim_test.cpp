// The status heartbeat against the simulated service: one case per way a report fares on the
// wire. Its beat, what it publishes and what each answer changes are tables of the fake-clock
// tests (cloud/heartbeat_test.cpp).
#include "cloud/heartbeat.h"
#include "cloud/work_loop.h"
#include "tests/loops/loops_fixture.h"

namespace nubo::testing {
namespace {

constexpr const char* kReports = "/api/pos-agent/status";

class HeartbeatTest : public LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    durations.heartbeatPeriod = 50ms;  // so that tests waiting for a second report wait little
    makeAgent();
  }
};

TEST_F(HeartbeatTest, ReportsThePrinterWhilePaired) {
  pairAs();
  startHeartbeat();
  auto reports = sim.waitRequests(kReports, 1);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].method, "POST");
  EXPECT_EQ(reports[0].authorization, "Bearer tok");
  EXPECT_EQ(reports[0].body, statusReportBody({printerPath, "file", true, "Lista"}, hostName()));
}

TEST_F(HeartbeatTest, AFailedReportChangesNothingAndLogsNothing) {
  pairAs();
  app().setConn(kConnConnecting, "");
  std::string logBefore = logText();
  sim.fault(R"({"path":"/api/pos-agent/status","mode":"status","status":500,"count":-1})");
  startHeartbeat();
  // The second report goes out only after the first one's answer was handled.
  ASSERT_GE(sim.waitRequests(kReports, 2).size(), 2u);
  // The first check of the printer says how it is; the failed reports add nothing.
  const std::string logged = logText().substr(logBefore.size());
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(logged.ends_with(" impresora \"" + printerPath + "\": Lista\n")) << logged;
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
  EXPECT_EQ(sim.requestsTo(kReports).size(), 1u);
}

}  // namespace
}  // namespace nubo::testing
