#include "printer/drawer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <limits>
#include <map>

#include "printer/print_gate.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/printer_fixture.h"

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

class OpeningTheDrawer : public PrinterFixture {};

TEST_F(OpeningTheDrawer, RecordsTheOpeningAndWakesTheJobLoop) {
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

TEST_F(OpeningTheDrawer, FailedPulseIsShownButNotPending) {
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

TEST_F(OpeningTheDrawer, The501stOpeningDropsTheOldest) {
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

// The drawer's own sensor, read through a two-way printer (the emulator on a pseudo-terminal):
// the first pulse learns which level is open, the opening's entry says whether it opened, and the
// panel's state follows the drawer open and then closed.
struct SensorCase {
  const char* name;
  bool openHigh;          // the drawer's polarity
  bool stuck;             // a pulse does not open it
  const char* known;      // the level learned before ("": none)
  const char* verdict;    // the opening's entry
  const char* learned;    // the level kept afterwards
  const char* shownOpen;  // the sensor word shown once the check is over
};

class DrawerSensorOverEmulator : public OpeningTheDrawer {
 protected:
  std::string drawerJSON() {
    const auto state = boost::json::parse(app.stateJSON());
    return boost::json::serialize(state.at("drawer"));
  }
  std::string verdict() {
    auto log = recent();
    return log.empty() ? "?" : log[0].Drawer;
  }
};

TEST_F(DrawerSensorOverEmulator, ShowsTheDrawerOpenThenClosed) {
  const SensorCase cases[] = {
      {"first pulse, open is high", true, false, "", "abierto", "high", "open"},
      {"first pulse, open is low", false, false, "", "abierto", "low", "open"},
      {"known polarity", false, false, "low", "abierto", "low", "open"},
      {"does not open", true, true, "high", "no se abrió", "high", "closed"},
  };
  for (const SensorCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPrinter pty;
    ASSERT_TRUE(pty.ok());
    pty.setDrawerOpenHigh(c.openHigh);
    pty.setDrawerStuck(c.stuck);
    choosePrinter(pty.path());
    app.updateConfig([&](Config& cfg) { cfg.DrawerOpenLevel = c.known; });
    const std::size_t entries = recent().size();
    ASSERT_TRUE(
        openDrawerLocal(printer, Context::background(), "Prueba desde el ordenador", 0).ok());
    ASSERT_TRUE(test::eventually([&] { return verdict() == c.verdict; })) << verdict();
    // The pulse went out once, stuck drawer or not (the emulator reads it in its own time).
    EXPECT_TRUE(test::eventually([&] { return pty.drawerPulses() == 1; }));
    EXPECT_EQ(c.learned, app.config().DrawerOpenLevel);
    EXPECT_EQ(c.learned, loadConfig(app.cfgPath()).config.DrawerOpenLevel);
    ASSERT_TRUE(test::eventually([&] {
      return drawerJSON() ==
             std::string(R"({"sensor":")") + c.shownOpen + R"(","left_open":false})";
    })) << drawerJSON();
    // The one activity entry of the opening carries the verdict; nothing else was added.
    EXPECT_EQ(entries + 1, recent().size());
    if (std::string(c.shownOpen) == "open") {
      pty.setDrawerOpen(false);
      EXPECT_TRUE(test::eventually([&] {
        return drawerJSON() == R"({"sensor":"closed","left_open":false})";
      })) << drawerJSON();
    }
    app.setDrawerState({});
  }
}

// A drawer that says nothing changes nothing: no verdict, no state, no learned level, and no byte
// beyond the pulse reaches a target that cannot answer. All of it is decided before the opening
// returns.
TEST_F(DrawerSensorOverEmulator, ADrawerThatSaysNothingChangesNothing) {
  {
    SCOPED_TRACE("a printer that does not answer");
    test::PtyPrinter pty;
    ASSERT_TRUE(pty.ok());
    pty.setAnswers(test::StatusAnswers::silent());
    choosePrinter(pty.path());
    ASSERT_TRUE(openDrawerLocal(printer, Context::background(), "x", 0).ok());
    EXPECT_EQ("", verdict());
    EXPECT_EQ(R"({"sensor":"","left_open":false})", drawerJSON());
    EXPECT_EQ("", app.config().DrawerOpenLevel);
  }
  {
    SCOPED_TRACE("a plain file");
    choosePrinter(inDir("printer.bin"));
    ASSERT_TRUE(openDrawerLocal(printer, Context::background(), "x", 1).ok());
    EXPECT_EQ(drawerPulse(1), readAll(inDir("printer.bin")));
    EXPECT_EQ("", verdict());
    EXPECT_EQ(R"({"sensor":"","left_open":false})", drawerJSON());
  }
}

// A ticket from the service that opens the drawer: once the level is known, the panel shows the
// drawer open and then closed; the ticket adds no drawer entry of its own.
TEST_F(DrawerSensorOverEmulator, ATicketThatOpensTheDrawerShowsItOpen) {
  test::PtyPrinter pty;
  ASSERT_TRUE(pty.ok());
  choosePrinter(pty.path());
  app.updateConfig([](Config& cfg) { cfg.DrawerOpenLevel = kDrawerOpenHigh; });
  auto job = printer.start("Gracias\n" + drawerPulse(0), "Velanu ticket");
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(test::eventually([&] {
    return drawerJSON() == R"({"sensor":"open","left_open":false})";
  })) << drawerJSON();
  EXPECT_EQ(PrintJob::Stage::Done, job->wait(Context::background()));
  EXPECT_TRUE(recent().empty());
  pty.setDrawerOpen(false);
  EXPECT_TRUE(test::eventually([&] {
    return drawerJSON() == R"({"sensor":"closed","left_open":false})";
  })) << drawerJSON();
}

// Choosing the printer again forgets the learned level: the next drawer may be another.
TEST_F(DrawerSensorOverEmulator, ChoosingThePrinterForgetsTheLevel) {
  choosePrinter(inDir("printer.bin"));
  app.updateConfig([](Config& cfg) { cfg.DrawerOpenLevel = kDrawerOpenLow; });
  app.setDrawerState({kDrawerSensorOpen, false});
  printer.printerChosen(Context::background());
  EXPECT_EQ("", app.config().DrawerOpenLevel);
  EXPECT_EQ(DrawerState{}, app.drawerState());
}

// A two-way printer with no USB identity (a serial line, a network printer) says what it is when
// asked with GS I, once per choice; one that does not answer leaves the fields empty.
TEST_F(OpeningTheDrawer, APrinterWithoutIdentityTellsItsMakerAndModel) {
  struct Case {
    const char* name;
    std::map<std::uint8_t, std::string> info;
    PrinterDevice shown;
    int asked;  // GS I requests at the first check
  } cases[] = {
      {"maker, model and serial",
       {{0x42, "Approx"}, {0x43, "appPOS58 II  "}, {0x44, "SN-00123"}},
       {"Approx", "appPOS58 II", "SN-00123", false},
       3},
      {"no serial number",
       {{0x42, "Approx"}, {0x43, "appPOS58"}},
       {"Approx", "appPOS58", "", false},
       3},
      {"no answer", {}, {}, 1},
  };
  for (const Case& c : cases) {
    for (bool network : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (network ? ", network printer" : ", device"));
      test::PtyPrinter pty;
      test::TcpPrinter tcp;
      test::EmulatedPrinter& emulated = network ? static_cast<test::EmulatedPrinter&>(tcp)
                                                : static_cast<test::EmulatedPrinter&>(pty);
      ASSERT_TRUE(pty.ok() && tcp.ok());
      emulated.setPrinterInfo(c.info);
      choosePrinter(network ? tcp.target() : pty.path());
      printer.printerChosen(Context::background());
      EXPECT_EQ(c.shown, app.printerDevice());
      EXPECT_EQ(c.asked, emulated.infoRequests());
      // Later checks ask nothing more; the fields stand.
      printer.checkPrinterNow(Context::background());
      EXPECT_EQ(c.asked, emulated.infoRequests());
      EXPECT_EQ(c.shown, app.printerDevice());
    }
  }
}

}  // namespace
}  // namespace nubo
