#include "printer/drawer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <limits>

#include "printer/print_gate.h"
#include "printer/printer_fixture.h"

namespace nubo {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(DrawerPulse, OnlyPinOneSelectsTheSecondConnectorPin) {
  struct Case {
    int64_t pin;
    char m;
  } cases[] = {{0, '\x00'}, {1, '\x01'}, {2, '\x00'}, {-1, '\x00'}, {kMax, '\x00'}, {kMin, '\x00'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pin);
    EXPECT_EQ((std::string{'\x1b', 'p', c.m, '\x19', '\xfa'}), drawerPulse(c.pin));
  }
}

TEST(DrawerPin, NumbersTruncateTowardZeroWithoutOverflow) {
  struct Case {
    const char* json;
    std::optional<int64_t> pin;
  } cases[] = {
      {"1", 1},
      {"0", 0},
      {"2", 2},
      {"1.9", 1},
      {"1e0", 1},
      {"-0.5", 0},
      {"-0", 0},
      {"-0.0", 0},
      {"-1.9", -1},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},   // uint64
      {"18446744073709551616", kMax},  // a double past every integer type
      {"1e300", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},  // a double just below the range
      {"-1e300", kMin},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.pin, pinFromJSON(boost::json::parse(c.json)));
  }
}

DrawerLog event(int n) {
  return DrawerLog{Timestamp{n, 0, 0}, "Prueba desde el ordenador"};
}

std::vector<DrawerLog> events(int from, int to) {
  std::vector<DrawerLog> out;
  for (int n = from; n <= to; ++n) out.push_back(event(n));
  return out;
}

TEST(DrawerUpload, RemovesOnlyWhatWasSentAndIsStillThere) {
  auto concat = [](std::vector<DrawerLog> a, const std::vector<DrawerLog>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<DrawerLog> pending;
    std::vector<DrawerLog> sent;
    std::size_t removed;
  } cases[] = {
      {"unchanged", events(1, 3), events(1, 3), 3},
      {"a fourth opening during the upload", events(1, 4), events(1, 3), 3},
      {"the cap dropped sent entries during the upload", events(3, 502), events(1, 500), 498},
      {"the cap dropped every sent entry", events(501, 1000), events(1, 500), 0},
      {"emptied meanwhile", {}, events(1, 3), 0},
      {"a later entry equal to a sent one stays", concat(events(1, 2), {event(1)}), events(1, 2),
       2},
      {"repeated entries in the sent copy", concat(events(2, 2), events(9, 9)),
       concat(events(2, 2), events(2, 2)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.removed, uploadedAtFront(c.pending, c.sent));
  }
}

TEST(DrawerUpload, BodyListsEventsOldestFirst) {
  EXPECT_EQ(R"({"events":[{"at":"1970-01-01T00:00:01Z","reason":"a \u003cb\u003e"},)"
            R"({"at":"1970-01-01T00:00:02Z","reason":"Prueba desde el ordenador"}]})",
            drawerLogBody({DrawerLog{event(1).At, "a <b>"}, event(2)}));
}

class DrawerOpening : public PrinterFixture {};

TEST_F(DrawerOpening, RecordsTheOpeningAndWakesTheJobLoop) {
  choosePrinter(inDir("printer.bin"));
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 1).ok());
  EXPECT_EQ(drawerPulse(1), readAll(inDir("printer.bin")));

  auto log = recent();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("drawer", log[0].Kind);
  EXPECT_TRUE(log[0].OK);
  EXPECT_EQ("", log[0].Error);
  EXPECT_EQ("local", log[0].Source);
  EXPECT_EQ(8u, log[0].ID.size());
  EXPECT_EQ(std::string::npos, log[0].ID.find_first_not_of("0123456789abcdef"));

  const Config saved = loadConfig(app.cfgPath()).config;
  ASSERT_EQ(1u, saved.PendingDrawerLogs.size());
  EXPECT_EQ("Prueba desde el ordenador", saved.PendingDrawerLogs[0].Reason);
  EXPECT_GE(saved.PendingDrawerLogs[0].At, Timestamp::local(before));
  EXPECT_TRUE(app.workWakeUp().tryTake());
}

TEST_F(DrawerOpening, FailedPulseIsShownButNotPending) {
  ASSERT_EQ(0, ::mkdir(inDir("folder").c_str(), 0755));
  choosePrinter(inDir("folder"));
  EXPECT_EQ("open " + inDir("folder") + ": is a directory",
            openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 0).text());
  auto log = recent();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ("drawer", log[0].Kind);
  EXPECT_FALSE(log[0].OK);
  EXPECT_EQ("Es una carpeta: " + inDir("folder"), log[0].Error);  // the panel's words
  EXPECT_TRUE(app.config().PendingDrawerLogs.empty());
  EXPECT_TRUE(loadConfig(app.cfgPath()).config.PendingDrawerLogs.empty());
  EXPECT_FALSE(app.workWakeUp().tryTake());
}

TEST_F(DrawerOpening, The501stOpeningDropsTheOldest) {
  choosePrinter(inDir("printer.bin"));
  app.updateConfig([](Config& c) { c.PendingDrawerLogs = events(1, 500); });
  ASSERT_TRUE(openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 0).ok());
  const auto pending = app.config().PendingDrawerLogs;
  ASSERT_EQ(500u, pending.size());
  EXPECT_EQ(event(2), pending.front());
  EXPECT_EQ(event(500), pending[498]);
  EXPECT_GT(pending.back().At, event(500).At);
  EXPECT_EQ(500u, loadConfig(app.cfgPath()).config.PendingDrawerLogs.size());
}

}  // namespace
}  // namespace nubo
