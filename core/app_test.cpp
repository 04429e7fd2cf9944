#include "core/app.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/config.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

JobLog entry(const std::string& id) {
  return JobLog{id, "ticket", true, "", *Timestamp::parse("2026-12-15T10:00:00Z"), "velanu"};
}

AppSettings testSettings() {
  AppSettings s;
  s.serverURL = "https://nubo.test";
  return s;
}

class AppState : public ::testing::Test {
 protected:
  App app_{testSettings()};
};

TEST_F(AppState, SnapshotKeysInByteOrderAndRecentNullAtStart) {
  std::string json = app_.stateJSON();
  boost::json::value v = boost::json::parse(json);
  std::vector<std::string> keys;
  for (const auto& m : v.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(
      (std::vector<std::string>{"agent_name", "conn", "conn_error", "drawer", "drawer_pin", "host",
                                "org_name", "os", "paired", "pending_drawer_logs", "printer",
                                "printer_device", "printer_target", "recent", "save_error",
                                "server", "setup_done", "suggested_printer", "version"}),
      keys);
  EXPECT_TRUE(v.at("recent").is_null());
  EXPECT_EQ("", v.at("save_error").as_string());
  EXPECT_EQ(0, v.at("pending_drawer_logs").as_int64());
  EXPECT_EQ("other", v.at("os").as_string());
  EXPECT_EQ("0.1.1", v.at("version").as_string());
  EXPECT_NE(std::string::npos,
            json.find(R"("printer":{"name":"","kind":"","ok":false,"detail":""})"));
  EXPECT_NE(std::string::npos,
            json.find(R"("printer_device":{"maker":"","model":"","serial":"","twins":false})"));
  EXPECT_NE(std::string::npos, json.find(R"("drawer":{"sensor":"","left_open":false})"));
  EXPECT_EQ("", v.at("suggested_printer").as_string());
  EXPECT_EQ(std::string::npos, json.find('\n'));
}

TEST_F(AppState, SnapshotEscapesMarkupOfOutsideNames) {
  app_.updateConfig([](Config& c) { c.OrgName = "</script><script>alert(1)</script>"; });
  app_.addLog(JobLog{"x", "test", false, "a\nb & c", Timestamp{}, "local"});
  std::string json = app_.stateJSON();
  EXPECT_EQ(std::string::npos, json.find('<'));
  EXPECT_NE(std::string::npos, json.find(R"("org_name":"\u003c/script\u003e)"));
  EXPECT_NE(std::string::npos, json.find(R"("error":"a\nb \u0026 c")"));
}

TEST_F(AppState, RecentKeepsNewestFifteen) {
  for (int i = 1; i <= 16; ++i) app_.addLog(entry("job" + std::to_string(i)));
  boost::json::value v = boost::json::parse(app_.stateJSON());
  const auto& recent = v.at("recent").as_array();
  ASSERT_EQ(15u, recent.size());
  EXPECT_EQ("job16", recent.front().at("id").as_string());
  EXPECT_EQ("job2", recent.back().at("id").as_string());
  // "error" is left out when empty; members keep their declaration order.
  EXPECT_NE(std::string::npos,
            app_.stateJSON().find(R"("recent":[{"id":"job16","kind":"ticket","ok":true,)"
                                  R"("at":"2026-12-15T10:00:00Z","source":"velanu"},)"));
}

// What the drawer's sensor says reaches the panel once per change, and an opening's entry says
// whether its drawer opened after the entry's other members.
TEST_F(AppState, DrawerStateAndOpeningVerdict) {
  auto sub = app_.subscribe();
  app_.setDrawerState(DrawerState{kDrawerSensorOpen, false});
  EXPECT_TRUE(sub->tryTake());
  app_.setDrawerState(DrawerState{kDrawerSensorOpen, false});
  EXPECT_FALSE(sub->tryTake());
  app_.setDrawerState(DrawerState{kDrawerSensorOpen, true});
  EXPECT_TRUE(sub->tryTake());
  JobLog opening{"d1", "drawer", true, "", *Timestamp::parse("2026-12-15T10:00:00Z"), "local"};
  opening.Drawer = kDrawerNotOpened;
  app_.addLog(opening);
  const std::string json = app_.stateJSON();
  EXPECT_NE(std::string::npos, json.find(R"("drawer":{"sensor":"open","left_open":true})"));
  EXPECT_NE(std::string::npos,
            json.find(R"({"id":"d1","kind":"drawer","ok":true,"at":"2026-12-15T10:00:00Z",)"
                      R"("source":"local","drawer":"no se abrió"})"));
}

TEST_F(AppState, SetConnNotifiesOnlyRealChanges) {
  auto sub = app_.subscribe();
  app_.setConn(kConnOffline, "Sin conexión con Velanu");
  EXPECT_TRUE(sub->tryTake());
  app_.setConn(kConnOffline, "Sin conexión con Velanu");
  EXPECT_FALSE(sub->tryTake());
  app_.setConn(kConnOffline, "otro");
  EXPECT_TRUE(sub->tryTake());
}

TEST_F(AppState, SubscribersGetOneTokenForManyChangesAndNoneAfterLeaving) {
  auto a = app_.subscribe();
  auto b = app_.subscribe();
  for (int i = 0; i < 5; ++i) app_.changed();
  EXPECT_TRUE(a->tryTake());
  EXPECT_FALSE(a->tryTake());
  app_.unsubscribe(b);
  b->tryTake();
  app_.changed();
  EXPECT_FALSE(b->tryTake());
  EXPECT_TRUE(a->tryTake());
}

TEST_F(AppState, KickLeavesOneWakeUp) {
  app_.kick();
  app_.kick();
  EXPECT_TRUE(app_.workWakeUp().tryTake());
  EXPECT_FALSE(app_.workWakeUp().tryTake());
}

// Every change goes through updateConfig: the record on disk ends as the last change left it,
// whatever order concurrent writers reached the disk in, and the panel hears of each change.
TEST(AppConfig, ConcurrentChangesEndOnDiskAsInMemory) {
  test::TempDir dir;
  AppSettings s;
  s.cfgPath = dir.file("config.json");
  App app(s);
  auto sub = app.subscribe();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&app, t] {
      for (int i = 0; i < 25; ++i) {
        app.updateConfig([&](Config& c) {
          c.PendingDrawerLogs.push_back(DrawerLog{Timestamp{}, std::to_string(t * 100 + i)});
        });
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_TRUE(sub->tryTake());
  Config onDisk = loadConfig(s.cfgPath).config;
  EXPECT_EQ(100u, onDisk.PendingDrawerLogs.size());
  EXPECT_EQ(app.config().PendingDrawerLogs, onDisk.PendingDrawerLogs);
}

// A config.json that could not be read is never written over: every change answers why, and the
// snapshot says so from the start.
TEST(AppConfig, NothingIsWrittenWhenSavingIsNotAllowed) {
  test::TempDir dir;
  AppSettings s;
  s.cfgPath = dir.file("config.json");
  {
    std::ofstream out(s.cfgPath);
    out << "kept as it is";
  }
  const Error notSaved = Error::withUserText("configuración inaccesible", "No se puede leer");
  App app(s, Config{}, notSaved);
  EXPECT_EQ("No se puede leer", app.saveError());
  EXPECT_EQ("No se puede leer", boost::json::parse(app.stateJSON()).at("save_error").as_string());
  Error e = app.updateConfig([](Config& c) { c.SetupDone = true; });
  EXPECT_EQ("configuración inaccesible", e.text());
  EXPECT_EQ("No se puede leer", e.userText());
  EXPECT_EQ("configuración inaccesible", app.saveAgain().text());
  EXPECT_TRUE(app.config().SetupDone);
  EXPECT_EQ("kept as it is", test::readWholeFile(s.cfgPath));
}

// A save that fails is answered with its cause, and the snapshot says that changes are not being
// kept, however many changes follow, until a save works: then every change kept in memory
// meanwhile reaches the file, and the snapshot says so. One notice each time the state shows
// something new.
TEST(AppConfig, AFailedSaveIsAnsweredAndShownUntilASaveWorks) {
  test::TempDir dir;
  AppSettings s;
  const std::string folder = dir.file("datos");
  s.cfgPath = folder + "/config.json";
  App app(s);
  int notices = 0;
  app.setChangeObserver([&] { ++notices; });

  Error e = app.updateConfig([](Config& c) { c.Printer = "/dev/usb/lp0"; });
  EXPECT_EQ("open " + s.cfgPath + ".tmp: no such file or directory", e.text());
  EXPECT_EQ("No existe: " + s.cfgPath + ".tmp", e.userText());
  EXPECT_EQ(e.userText(), app.saveError());
  EXPECT_EQ(e.userText(), boost::json::parse(app.stateJSON()).at("save_error").as_string());
  EXPECT_EQ(1, notices);
  EXPECT_EQ(e.text(), app.updateConfig([](Config& c) { c.SetupDone = true; }).text());
  EXPECT_EQ(2, notices);
  // Nothing changed and the failure goes on: nothing new to show.
  EXPECT_EQ(e.text(), app.saveAgain().text());
  EXPECT_EQ(2, notices);

  std::filesystem::create_directory(folder);
  EXPECT_TRUE(app.saveAgain().ok());
  EXPECT_EQ("", app.saveError());
  EXPECT_EQ(3, notices);
  Config onDisk = loadConfig(s.cfgPath).config;
  EXPECT_EQ("/dev/usb/lp0", onDisk.Printer);
  EXPECT_TRUE(onDisk.SetupDone);
  // Nothing is standing: no write, no notice.
  std::filesystem::remove(s.cfgPath);
  EXPECT_TRUE(app.saveAgain().ok());
  EXPECT_FALSE(std::filesystem::exists(s.cfgPath));
  EXPECT_EQ(3, notices);
}

// One notice per change: a change that changes nothing tells nobody unless asked to, and a change
// of the record and the connection word together is one notice, seen whole.
TEST(AppConfig, OneNoticePerChange) {
  test::TempDir dir;
  AppSettings s;
  s.cfgPath = dir.file("config.json");
  App app(s);
  std::vector<std::string> seen;
  app.setChangeObserver([&] { seen.push_back(app.stateJSON()); });

  const auto setupDone = [](Config& c) { c.SetupDone = true; };
  EXPECT_TRUE(app.updateConfig(setupDone).ok());
  EXPECT_EQ(1u, seen.size());
  EXPECT_TRUE(app.updateConfig(setupDone).ok());
  EXPECT_EQ(1u, seen.size());
  EXPECT_TRUE(app.updateConfig(setupDone, App::Notice::Always).ok());
  EXPECT_EQ(2u, seen.size());

  seen.clear();
  EXPECT_TRUE(app.updateState([](Config& c, Connection& conn) {
                   c.Token = "tok";
                   conn = {kConnConnecting, ""};
                 })
                  .ok());
  ASSERT_EQ(1u, seen.size());
  boost::json::value v = boost::json::parse(seen[0]);
  EXPECT_TRUE(v.at("paired").as_bool());
  EXPECT_EQ(kConnConnecting, v.at("conn").as_string());
}

}  // namespace
}  // namespace nubo
