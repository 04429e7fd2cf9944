// The drawer's service requests (the upload of openings, the drawer pin from the panel) against
// the simulated service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "cloud/drawer_upload.h"
#include "panel/http_message.h"
#include "panel/panel_parts.h"
#include "panel/printer_routes.h"
#include "printer/drawer.h"
#include "tests/support/agent_parts.h"
#include "tests/support/panel_requests.h"
#include "tests/support/sim_harness.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using test::jsonBody;
using test::post;

using namespace std::chrono_literals;
using testing::eventually;
using testing::httpCall;
using testing::SimProcess;

DrawerLog event(int n) {
  return DrawerLog{Timestamp{n, 0, 0}, "evento " + std::to_string(n)};
}

std::vector<DrawerLog> events(int from, int to) {
  std::vector<DrawerLog> out;
  for (int n = from; n <= to; ++n) out.push_back(event(n));
  return out;
}

// An agent with a plain file as its printer, pointed at a simulated service.
class DrawerService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.start(1000));
    makeAgent({});
  }

  // (Re)makes the agent with cfg as its record at start-up, the printer file chosen.
  void makeAgent(Config cfg) {
    parts.reset();
    cfg.Printer = dir.file("printer.bin");
    AppSettings settings = test::settingsIn(dir, sim.url());
    settings.durations = durations;
    parts = std::make_unique<test::AgentParts>(std::move(settings), std::move(cfg));
  }

  App& app() { return parts->app; }
  PanelParts panel() { return PanelParts{parts->app, parts->printer, parts->cloud}; }
  HttpResponse drawerPin(const HttpRequest& request) { return handleDrawerPin(panel(), request); }
  Error openDrawer() {
    return openDrawerLocal(parts->printer, Context::background(), "Prueba desde el ordenador", 0);
  }
  void flush() { DrawerUpload(parts->app, parts->cloud).flushDrawerLogs(life); }

  void pair() {
    sim.offerPairing("tok");
    ASSERT_EQ(200,
              httpCall("POST", sim.url() + "/api/pos-agent/pair", R"({"code":"123456"})").status);
    app().updateConfig([](Config& c) { c.Token = "tok"; });
  }

  void setPending(std::vector<DrawerLog> list) {
    app().updateConfig([&](Config& c) { c.PendingDrawerLogs = std::move(list); });
  }

  std::vector<DrawerLog> pending() { return app().config().PendingDrawerLogs; }

  std::vector<SimProcess::Request> uploads() { return sim.requestsTo("/api/pos-agent/drawer-log"); }
  std::vector<SimProcess::Request> pinRequests() {
    return sim.requestsTo("/api/pos-agent/drawer-pin");
  }

  // Runs an upload that the service holds, and calls during() once the service has the request,
  // that is once the pending list has been copied; then lets the service answer.
  void uploadWhile(const std::function<void()>& during) {
    sim.fault(R"({"path":"/api/pos-agent/drawer-log","mode":"hold","count":1})");
    std::thread upload([&] { flush(); });
    const bool sent = sim.waitRequests("/api/pos-agent/drawer-log", 1).size() == 1;
    if (sent) during();
    sim.release();
    upload.join();
    ASSERT_TRUE(sent);
  }

  test::TempDir dir;
  SimProcess sim;
  Durations durations;  // read by makeAgent
  std::unique_ptr<test::AgentParts> parts;
  Context life = Context::background().withCancel();
};

TEST_F(DrawerService, UploadSendsEveryPendingEventAndForgetsThem) {
  pair();
  setPending(events(1, 3));
  flush();
  auto sent = uploads();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("POST", sent[0].method);
  EXPECT_EQ("Bearer tok", sent[0].authorization);
  EXPECT_EQ(drawerLogBody(events(1, 3)), sent[0].body);
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(loadConfig(app().cfgPath()).config.PendingDrawerLogs.empty());
}

TEST_F(DrawerService, NothingPendingSendsNothing) {
  pair();
  flush();
  EXPECT_TRUE(uploads().empty());
}

TEST_F(DrawerService, FailedUploadKeepsTheList) {
  pair();
  setPending(events(1, 2));
  for (const char* fault :
       {R"({"path":"/api/pos-agent/drawer-log","mode":"status","status":502,"count":1})",
        R"({"path":"/api/pos-agent/drawer-log","mode":"drop","count":2})"}) {
    SCOPED_TRACE(fault);
    sim.fault(fault);
    flush();
    EXPECT_EQ(events(1, 2), pending());
  }
  sim.revoke();
  flush();
  EXPECT_EQ(events(1, 2), pending());
}

TEST_F(DrawerService, OpeningDuringTheUploadStaysForTheNext) {
  pair();
  setPending(events(1, 3));
  uploadWhile([&] { ASSERT_TRUE(openDrawer().ok()); });
  auto left = pending();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ("Prueba desde el ordenador", left[0].Reason);
  EXPECT_EQ(left, loadConfig(app().cfgPath()).config.PendingDrawerLogs);
}

// The list is full when the upload starts; three openings during it push the three oldest sent
// events out. The 497 sent events still there go, the three new openings stay.
TEST_F(DrawerService, OpeningsPastTheCapDuringTheUploadStay) {
  pair();
  setPending(events(1, 500));
  uploadWhile([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(openDrawer().ok());
    }
    ASSERT_EQ(event(4), pending().front());
  });
  EXPECT_EQ(500u, boost::json::parse(uploads()[0].body).at("events").as_array().size());
  auto left = pending();
  ASSERT_EQ(3u, left.size());
  for (const DrawerLog& e : left) {
    EXPECT_EQ("Prueba desde el ordenador", e.Reason);
    EXPECT_GT(e.At, event(500).At);
  }
}

// The service holds the upload for a minute and the request limit is 40 s: only the cancellation
// can end it within the guard below, which is no measure of how prompt the cut is.
TEST_F(DrawerService, UploadEndsWithTheLoopsContext) {
  pair();
  setPending(events(1, 2));
  sim.fault(R"({"path":"/api/pos-agent/drawer-log","mode":"hold","count":1})");
  std::thread stopper([&] {
    sim.waitRequests("/api/pos-agent/drawer-log", 1);
    life.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  flush();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(events(1, 2), pending());
}

struct PinCase {
  const char* name;
  std::string body;
  int64_t pin;
};

const PinCase kPinCases[] = {
    {"one", R"({"pin":1})", 1},
    {"zero", R"({"pin":0})", 0},
    {"two", R"({"pin":2})", 0},
    {"fraction toward one", R"({"pin":1.9})", 1},
    {"negative fraction", R"({"pin":-0.5})", 0},
    {"past 64 bits", R"({"pin":1e300})", 0},
    {"past 64 bits, unsigned", R"({"pin":18446744073709551615})", 0},
    {"text", R"({"pin":"1"})", 0},
    {"boolean", R"({"pin":true})", 0},
    {"absent", "{}", 0},
    {"not JSON", "pin=1", 0},
};

TEST_F(DrawerService, DrawerPinWhileUnpairedIsOnlyStored) {
  for (const PinCase& c : kPinCases) {
    SCOPED_TRACE(c.name);
    app().updateConfig([&](Config& cfg) { cfg.DrawerPin = 1 - c.pin; });
    auto sub = app().subscribe();
    HttpResponse r = drawerPin(post("/api/drawer-pin", c.body));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("{\"ok\":true}\n", r.body);
    EXPECT_TRUE(sub->tryTake());
    app().unsubscribe(sub);
    EXPECT_EQ(c.pin, app().drawerPin());
    EXPECT_EQ(c.pin, loadConfig(app().cfgPath()).config.DrawerPin);
  }
  EXPECT_TRUE(pinRequests().empty());
}

TEST_F(DrawerService, DrawerPinWhilePairedGoesToTheService) {
  pair();
  for (const PinCase& c : kPinCases) {
    SCOPED_TRACE(c.name);
    sim.post("/_sim/clear-requests", "{}");
    HttpResponse r = drawerPin(post("/api/drawer-pin", c.body));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(c.pin, app().drawerPin());
    auto sent = pinRequests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("Bearer tok", sent[0].authorization);
    EXPECT_EQ("{\"pin\":" + std::to_string(c.pin) + "}", sent[0].body);
  }
}

TEST_F(DrawerService, DrawerPinServiceFailuresReachThePanel) {
  pair();
  struct Case {
    const char* name;
    std::string fault;
    std::string error;
  } cases[] = {
      {"bad gateway",
       R"({"path":"/api/pos-agent/drawer-pin","mode":"status","status":502,)"
       R"("body":"<html>","content_type":"text/html"})",
       "Velanu respondió 502"},
      {"service's own text",
       R"({"path":"/api/pos-agent/drawer-pin","mode":"status","status":403,)"
       R"("body":"{\"error\":\"Sin permiso\"}"})",
       "Sin permiso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.fault(c.fault);
    HttpResponse r = drawerPin(post("/api/drawer-pin", R"({"pin":1})"));
    EXPECT_EQ(400, r.status);
    EXPECT_EQ(c.error, jsonBody(r).at("error").as_string());
    EXPECT_EQ(1, app().drawerPin());
    app().updateConfig([](Config& cfg) { cfg.DrawerPin = 0; });
  }
  sim.reset();
  sim.revoke();
  HttpResponse r = drawerPin(post("/api/drawer-pin", R"({"pin":1})"));
  EXPECT_EQ("{\"error\":\"desvinculado\"}\n", r.body);
  EXPECT_TRUE(app().paired());
  EXPECT_EQ(1, app().drawerPin());
}

// The service holds every pin for a minute and the request limit is 40 s: within the guards below
// only the pin's own limit or the panel leaving can end the wait.
TEST_F(DrawerService, DrawerPinWaitsNoLongerThanItsLimitOrThePanel) {
  durations.drawerPinLimit = 300ms;
  makeAgent({});
  pair();
  sim.fault(R"({"path":"/api/pos-agent/drawer-pin","mode":"hold","count":-1})");
  auto start = std::chrono::steady_clock::now();
  HttpResponse r = drawerPin(post("/api/drawer-pin", R"({"pin":1})"));
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("{\"error\":\"tiempo de espera agotado\"}\n", r.body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The same record in an agent whose own limit is far away: the panel leaving ends the wait.
  durations.drawerPinLimit = 10min;
  makeAgent(app().config());
  HttpRequest request = post("/api/drawer-pin", R"({"pin":0})");
  request.ctx = Context::background().withCancel();
  const std::size_t sent = pinRequests().size() + 1;
  std::thread leave([&] {
    sim.waitRequests("/api/pos-agent/drawer-pin", sent);
    request.ctx.cancel();  // the panel's connection went away
  });
  start = std::chrono::steady_clock::now();
  r = drawerPin(request);
  leave.join();
  EXPECT_EQ(400, r.status);
  EXPECT_EQ("{\"error\":\"cancelado\"}\n", r.body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(0, app().drawerPin());
}

}  // namespace
}  // namespace nubo
