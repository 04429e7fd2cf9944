// Changes of the configuration on a full disk: every route that changes it answers the cause
// instead of claiming the change kept, and the panel shows that changes are not being kept until
// the disk takes them again.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "cloud/pairing.h"
#include "core/config.h"
#include "core/json_writer.h"
#include "panel/pair_routes.h"
#include "panel/printer_routes.h"
#include "panel/small_routes.h"
#include "printer/drawer.h"
#include "tests/disk/small_disk.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/fakes.h"
#include "tests/support/panel_requests.h"

namespace nubo {
namespace {

using test::post;

using test::FakeCloudService;
using Answer = FakeCloudService::Answer;

std::string errorBody(const std::string& text) {
  JsonWriter w;
  w.beginObject().member("error", text).endObject();
  return w.take() + "\n";
}

class FullDiskConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  }

  // An agent whose config.json, holding cfg, sits on the small disk, which is then filled.
  void startOnAFullDisk(Config cfg) {
    parts.reset();
    disk.release();
    std::filesystem::remove(cfgPath);
    std::filesystem::remove(cfgPath + ".tmp");
    Config saved = cfg;
    ASSERT_TRUE(saveConfig(cfgPath, saved).ok());
    before = test::readWholeFile(cfgPath);
    AppSettings settings;
    settings.cfgPath = cfgPath;
    port = std::make_shared<test::FakePrinterPort>();
    parts = std::make_unique<test::AgentParts>(settings, cfg, port);
    disk.fill();
  }
  PanelParts panel() { return PanelParts{parts->app, parts->printer, service}; }
  std::string saveErrorShown() {
    return std::string(boost::json::parse(parts->app.stateJSON()).at("save_error").as_string());
  }

  test::SmallDisk disk;
  const std::string cfgPath = disk.file("config.json");
  const std::string noSpace = "No queda espacio en el disco: " + cfgPath + ".tmp";
  std::string before;
  std::shared_ptr<test::FakePrinterPort> port;
  std::unique_ptr<test::AgentParts> parts;
  int pairCalls = 0;
  FakeCloudService service{[this](const FakeCloudService::Call& c) {
    if (c.path == "/api/pos-agent/pair") {
      ++pairCalls;
      return Answer{{},
                    R"({"token":"nuevo","agent":{"id":"a1","name":"Caja"},"org":{"name":"Pan"}})"};
    }
    return Answer{};
  }};
};

TEST_F(FullDiskConfig, EveryRouteThatChangesTheRecordAnswersTheCause) {
  Config paired;
  paired.Token = "tok";
  paired.Printer = "/dev/usb/lp0";
  const struct {
    const char* name;
    std::function<HttpResponse()> route;
    std::string error;
  } cases[] = {
      {"printer",
       [&] { return handlePrinter(panel(), post("/api/printer", R"({"target":"/dev/x"})")); },
       noSpace},
      {"setup",
       [&] {
         return handleSetupWith(panel(), Context::background(), [](SetupResult& r) {
           r.Target = "/dev/usb/lp1";
           r.Message = "Impresora en /dev/usb/lp1";
           return Error();
         });
       },
       noSpace},
      {"drawer pin",
       [&] { return handleDrawerPin(panel(), post("/api/drawer-pin", R"({"pin":1})")); }, noSpace},
      {"setup done", [&] { return handleSetupDone(parts->app, post("/api/setup-done")); }, noSpace},
      {"unpair", [&] { return handleUnpair(panel(), post("/api/unpair")); }, noSpace},
      {"drawer", [&] { return handleDrawer(panel(), post("/api/drawer")); },
       "El cajón se ha abierto, pero su apertura no queda guardada: " + noSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startOnAFullDisk(paired);
    HttpResponse r = c.route();
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorBody(c.error));
    EXPECT_EQ(saveErrorShown(), noSpace);
    EXPECT_EQ(test::readWholeFile(cfgPath), before);
  }
  // The drawer did open, and the person at the till reads why its record may be lost.
  ASSERT_EQ(port->documents().size(), 1u);
  EXPECT_EQ(port->documents()[0].bytes, drawerPulse(0));
  ASSERT_EQ(parts->app.recent().size(), 1u);
  EXPECT_FALSE(parts->app.recent()[0].OK);
  EXPECT_EQ(parts->app.recent()[0].Error, cases[5].error);
  // The opening waits in memory for the upload; the state heals once the disk has room, and the
  // file then holds it.
  EXPECT_EQ(parts->app.config().PendingDrawerLogs.size(), 1u);
  disk.release();
  EXPECT_TRUE(parts->app.saveAgain().ok());
  EXPECT_EQ(saveErrorShown(), "");
  EXPECT_EQ(loadConfig(cfgPath).config.PendingDrawerLogs.size(), 1u);
  // Nor did any route tell the service of a pin it could not keep.
  EXPECT_TRUE(service.callsTo("POST", "/api/pos-agent/drawer-pin").empty());
}

// A pairing the disk cannot take is undone: the agent is not paired in memory only (it would lose
// the token at the next start), and says why. While the disk stays full a new code is not even
// sent, since the service would spend it.
TEST_F(FullDiskConfig, APairingThatCannotBeSavedIsUndone) {
  startOnAFullDisk(Config{});
  HttpResponse first = handlePair(panel(), post("/api/pair", R"({"code":"123456"})"));
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, errorBody("No se ha podido guardar la vinculación (" + noSpace +
                                  "). Vincula de nuevo con un código nuevo cuando se pueda "
                                  "guardar"));
  EXPECT_EQ(pairCalls, 1);
  EXPECT_FALSE(parts->app.paired());
  EXPECT_EQ(parts->app.config(), Config{});
  EXPECT_EQ(parts->app.connection().word, kConnUnpaired);
  EXPECT_EQ(saveErrorShown(), noSpace);

  HttpResponse second = handlePair(panel(), post("/api/pair", R"({"code":"654321"})"));
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body,
            errorBody("No se puede vincular mientras no se guardan los cambios: " + noSpace));
  EXPECT_EQ(pairCalls, 1);

  disk.release();
  HttpResponse third = handlePair(panel(), post("/api/pair", R"({"code":"654321"})"));
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(pairCalls, 2);
  EXPECT_EQ(loadConfig(cfgPath).config.Token, "nuevo");
  EXPECT_EQ(saveErrorShown(), "");
}

}  // namespace
}  // namespace nubo
