/*
 * Checks the pairing handlers by calling them directly, with no server or socket in between. One
 * table covers how digits are drawn from a body; the fixture then runs refusals and unpairing
 * against an agent in a temporary directory. Results are read back from the reply, the state in
 * memory, the saved configuration and the change notices. The last test swaps in a fake service,
 * so that a pairing can succeed.
 */
#include "panel/pair_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <vector>

#include "cloud/pairing.h"
#include "core/config.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/panel_requests.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

// The number rows reach different branches of codeText: 123456 is an int64, 18446744073709551615
// fits only a uint64, and 1e21 is a double, written out as 1 and 21 zeros. A minus sign is dropped
// like any other non-digit.
TEST(PairCodeDigits, Forms) {
  struct Case {
    const char* name;
    const char* body;
    const char* want;
  } cases[] = {
      {"plain text", R"({"code":"123456"})", "123456"},
      {"spaces and dashes", R"({"code":" 12 34-56 "})", "123456"},
      {"letters dropped", R"({"code":"A1b2C3-456"})", "123456"},
      {"leading zeros kept", R"({"code":"012345"})", "012345"},
      {"digits of other scripts dropped", R"({"code":"١٢٣٤٥٦"})", ""},
      {"fullwidth digits dropped", R"({"code":"1２3４56"})", "1356"},
      {"a number", R"({"code":123456})", "123456"},
      {"a number written with a fraction", R"({"code":123456.0})", "123456"},
      {"a number in exponent form", R"({"code":1.23456e5})", "123456"},
      {"a negative number", R"({"code":-123456})", "123456"},
      {"a big number", R"({"code":1e21})", "1000000000000000000000"},
      {"past 64 bits", R"({"code":18446744073709551615})", "18446744073709551615"},
      {"five digits", R"({"code":"12345"})", "12345"},
      {"name in capitals", R"({"CODE":"654321"})", "654321"},
      {"absent", R"({})", ""},
      {"null", R"({"code":null})", ""},
      {"true", R"({"code":true})", ""},
      {"a list of digits", R"({"code":[1,2,3,4,5,6]})", ""},
      {"an object", R"({"code":{"a":"123456"}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairCodeDigits(boost::json::parse(c.body).as_object()), c.want);
  }
}

class PairRoutes : public ::testing::Test {
 protected:
  HttpResponse pair(std::string body) {
    HttpRequest r = test::post("/api/pair", std::move(body));
    // No parser runs here, so the helper cuts a long body itself, one byte past kMaxBodyBytes, and
    // sets the flag that marks it as cut.
    if (r.body.size() > kMaxBodyBytes + 1) {
      r.body.resize(kMaxBodyBytes + 1);
      r.bodyTruncated = true;
    }
    return handlePair(parts, r);
  }

  // Members are destroyed in reverse order, so the directory outlives the agent built on it, and
  // parts, which only refers to the agent, goes first.
  test::TempDir tmp;
  // Nothing listens at its server URL: a request that went out would fail with another text.
  test::AgentParts agent{test::settingsIn(tmp)};
  App& app = agent.app;
  PanelParts parts{app, agent.printer, agent.cloud};
};

TEST_F(PairRoutes, CodesThatAreNotSixDigitsAreRefusedHere) {
  // The code in it is valid, so the refusal has to come from the body's length. The 70000 filler
  // bytes exceed 64 KiB (65536), and the cut also loses the closing quote and brace.
  std::string huge = R"({"code":"123456","pad":")" + std::string(70000, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"five digits", R"({"code":"12345"})"},
      {"seven digits", R"({"code":"1234567"})"},
      {"seven digits as a number", R"({"code":1234567})"},
      {"absent", "{}"},
      {"null", R"({"code":null})"},
      {"true", R"({"code":true})"},
      {"other scripts", R"({"code":"١٢٣٤٥٦"})"},
      {"not JSON", "code=123456"},
      {"empty body", ""},
      {"longer than 64 KiB", huge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = pair(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"el código tiene 6 números\"}\n");
  }
  // A refused attempt must leave no configuration file behind.
  EXPECT_FALSE(std::filesystem::exists(app.cfgPath()));
}

TEST_F(PairRoutes, UnpairForgetsOnlyThePairing) {
  // The pairing fields and the others all get values, so that one wrongly kept or wrongly cleared
  // shows up below.
  app.updateConfig([](Config& c) {
    c.Token = "tok";
    c.AgentID = "a1";
    c.AgentName = "Caja 1";
    c.OrgName = "Pan";
    c.Printer = "/dev/usb/lp0";
    c.DrawerPin = 1;
    c.SetupDone = true;
    c.PendingDrawerLogs.push_back({Timestamp::now(), "Prueba"});
  });
  app.setConn(kConnOK, "");
  JobLog printed;
  printed.ID = "j1";
  printed.OK = true;
  app.addLog(printed);
  app.setPrinterStatus(PrinterStatus{"/dev/usb/lp0", "file", true, "Lista"});
  // Subscribed after the setup, so the notice taken below can only come from the unpairing.
  auto events = app.subscribe();

  HttpResponse r = handleUnpair(parts, HttpRequest{});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  EXPECT_EQ(app.connection().word, kConnUnpaired);
  EXPECT_EQ(app.connection().message, "Desvinculado desde este ordenador");
  EXPECT_TRUE(events->tryTake());
  EXPECT_EQ(app.recent().size(), 1u);
  EXPECT_EQ(app.printerStatus().Name, "/dev/usb/lp0");

  Config want = app.config();
  EXPECT_TRUE(want.Token.empty() && want.AgentID.empty() && want.AgentName.empty() &&
              want.OrgName.empty());
  EXPECT_EQ(want.Printer, "/dev/usb/lp0");
  EXPECT_EQ(want.DrawerPin, 1);
  EXPECT_TRUE(want.SetupDone);
  EXPECT_EQ(want.PendingDrawerLogs.size(), 1u);
  // Read back from disk: an unpairing held only in memory would leave the old token in the file
  // for the next start.
  Config saved = loadConfig(app.cfgPath()).config;
  EXPECT_TRUE(saved.Token.empty());
  EXPECT_EQ(saved.Printer, want.Printer);
  EXPECT_EQ(saved.DrawerPin, 1);
  EXPECT_EQ(saved.PendingDrawerLogs, want.PendingDrawerLogs);
}

TEST_F(PairRoutes, UnpairWhileUnpairedStillSavesAndTakesTheNewReason) {
  app.setConn(kConnUnpaired, "Se ha desvinculado desde el panel de Velanu");
  auto events = app.subscribe();
  handleUnpair(parts, HttpRequest{});
  EXPECT_TRUE(std::filesystem::exists(app.cfgPath()));
  EXPECT_EQ(app.connection().message, "Desvinculado desde este ordenador");
  // Taking this notice empties the channel, so the check after the second unpairing speaks for
  // that call alone.
  EXPECT_TRUE(events->tryTake());

  // The same reason again publishes nothing new.
  handleUnpair(parts, HttpRequest{});
  EXPECT_FALSE(events->tryTake());
}

// A pairing and an unpairing each reach the panel as one notice, with the record and the
// connection word changed together: no snapshot ever shows a pairing without its connection word.
TEST_F(PairRoutes, PairingAndUnpairingArePublishedOnceAndWhole) {
  test::FakeCloudService service([](const test::FakeCloudService::Call&) {
    return test::FakeCloudService::Answer{
        {}, R"({"token":"tok","agent":{"id":"a1","name":"Caja"},"org":{"name":"Pan"}})"};
  });
  PanelParts withService{app, agent.printer, service};
  std::vector<boost::json::value> seen;
  app.setChangeObserver([&] { seen.push_back(boost::json::parse(app.stateJSON())); });

  EXPECT_EQ(handlePair(withService, test::post("/api/pair", R"({"code":"123456"})")).status, 200);
  // ASSERT ends the test here on a wrong count, since seen[0] below would read past an empty
  // vector. A size of 2 would mean the record and the connection word were published separately.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].at("paired").as_bool());
  EXPECT_EQ(seen[0].at("conn").as_string(), kConnOK);

  seen.clear();
  EXPECT_EQ(handleUnpair(withService, HttpRequest{}).status, 200);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].at("paired").as_bool());
  EXPECT_EQ(seen[0].at("conn").as_string(), kConnUnpaired);
  EXPECT_EQ(seen[0].at("conn_error").as_string(), kUnpairedHere);
}

}  // namespace
}  // namespace nubo
