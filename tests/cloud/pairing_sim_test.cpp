// POST /api/pair and /api/unpair against the simulated service.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/config.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "panel/pair_routes.h"
#include "tests/cloud/sim_fixture.h"
#include "tests/support/panel_requests.h"
#include "tests/support/temp_dir.h"

namespace nubo::cloudtest {
namespace {

// Calls the panel's pairing handlers directly, with no panel server in between, while the
// simulator plays the service. The log goes to a file in the test's folder, so a test can check
// four results of an attempt: the reply, the stored record, the connection state and the log text.
class PairingTest : public CloudSimTest {
 protected:
  void SetUp() override {
    CloudSimTest::SetUp();
    // Comes after the base SetUp, which starts the simulator this call talks to. Tests that need
    // another code, token or pin call offer again.
    offer("123456", "tok-nuevo", "1");
    logPath = dir + "/log.txt";
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    Logger::setFd(logFd);
  }
  void TearDown() override {
    // The logger must let go of the descriptor before it is closed, because the system may give
    // the same number to the next file opened.
    Logger::setFd(-1);
    close(logFd);
    CloudSimTest::TearDown();
  }

  // The code that pairs at the simulator; drawerPin "" leaves it out of the reply.
  void offer(const std::string& code, const std::string& token, const std::string& drawerPin) {
    JsonWriter w;
    w.beginObject()
        .member("code", code)
        .member("org", "Panadería <Núñez>")
        .member("agent", "Caja \"1\"")
        .member("agent_id", "a1")
        .member("token", token);
    // Written raw so that "1" goes out as the number 1 and not as a string.
    if (!drawerPin.empty()) w.key("drawer_pin").raw(drawerPin);
    w.endObject();
    control("POST", "/_sim/pair-code", w.str());
  }

  // ctx plays the part of the browser's connection: cancelling it is how a test makes the browser
  // leave in the middle of an attempt.
  HttpResponse pair(const std::string& body, Context ctx = Context::background()) {
    HttpRequest r = test::post("/api/pair", body);
    r.ctx = ctx;
    return handlePair(panel(), r);
  }

  // Built anew for each call because makeAgent replaces parts, so a kept value could outlast its
  // agent.
  PanelParts panel() { return PanelParts{parts->app, parts->printer, parts->cloud}; }

  // A fresh agent that starts paired (as loaded from disk, so nothing is written) and connected.
  // extra adds to the record it starts with.
  void setPairing(const std::string& token, int64_t pin,
                  const std::function<void(Config&)>& extra = nullptr) {
    Config cfg;
    cfg.Token = token;
    cfg.AgentID = "viejo-id";
    cfg.AgentName = "Caja vieja";
    cfg.OrgName = "Tienda vieja";
    cfg.DrawerPin = pin;
    // Runs after the defaults are filled in, so extra can override them as well as add to them.
    if (extra) extra(cfg);
    makeAgent(cfg);
    app().setConn(kConnOK, "");
  }

  // Holds only after setPairing("viejo", 1), whose values are repeated here.
  void expectOldPairing() {
    Config cfg = app().config();
    EXPECT_EQ(cfg.Token, "viejo");
    EXPECT_EQ(cfg.AgentID, "viejo-id");
    EXPECT_EQ(cfg.AgentName, "Caja vieja");
    EXPECT_EQ(cfg.OrgName, "Tienda vieja");
    EXPECT_EQ(cfg.DrawerPin, 1);
    EXPECT_EQ(app().connection().word, kConnOK);
  }

  std::string logText() { return test::readWholeFile(logPath); }

  // The code in the one recorded request. With any other number of requests it returns a text such
  // as "(0 requests)", so a failed comparison shows the count.
  std::string sentCode() {
    boost::json::array seen = requests();
    if (seen.size() != 1) return "(" + std::to_string(seen.size()) + " requests)";
    auto body = boost::json::parse(seen[0].at("body").as_string()).as_object();
    // as_string throws unless the member is a string, so a code typed as a number must also have
    // been sent as text.
    return std::string(body.at("code").as_string());
  }

  std::string logPath;
  int logFd = -1;
};

TEST_F(PairingTest, CodeFormsThatPair) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"plain", R"({"code":"123456"})"},
      {"spaces and dashes", R"({"code":" 12 34-56 "})"},
      {"with other characters", R"({"code":"12·34\u00a05x6"})"},
      {"a number", R"({"code":123456})"},
      {"a number with a fraction", R"({"code":123456.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new unpaired agent for each form; otherwise the second would already be pairing again, and
    // the state and wake-up checks could pass on what the first left behind.
    makeAgent();
    ASSERT_EQ(app().connection().word, kConnUnpaired);
    clearRequests();
    HttpResponse r = pair(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}\n");
    EXPECT_EQ(sentCode(), "123456");
    EXPECT_TRUE(app().workWakeUp().tryTake());
    EXPECT_EQ(app().token(), "tok-nuevo");
    EXPECT_EQ(app().connection().word, kConnOK);
    EXPECT_EQ(app().connection().message, "");
  }
}

TEST_F(PairingTest, SuccessStoresThePairing) {
  auto events = app().subscribe();
  HttpResponse r = pair(R"({"code":"123456"})");
  ASSERT_EQ(r.status, 200) << r.body;

  boost::json::array seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  JsonWriter want;
  want.beginObject()
      .member("code", "123456")
      .member("version", "0.1.1")
      .member("host_name", hostName())
      .endObject();
  // Compared as text, so the order of the members and the spacing count too.
  EXPECT_EQ(seen[0].at("body").as_string(), want.str());
  EXPECT_EQ(header(seen[0], "authorization"), "(none)");

  {
    Config cfg = app().config();
    EXPECT_EQ(cfg.Token, "tok-nuevo");
    EXPECT_EQ(cfg.AgentID, "a1");
    EXPECT_EQ(cfg.AgentName, "Caja \"1\"");
    EXPECT_EQ(cfg.OrgName, "Panadería <Núñez>");
    EXPECT_EQ(cfg.DrawerPin, 1);
  }
  // Read back from disk, since the checks above would also pass if the pairing were kept only in
  // memory.
  Config saved = loadConfig(app().cfgPath()).config;
  EXPECT_EQ(saved.Token, "tok-nuevo");
  EXPECT_EQ(saved.AgentName, "Caja \"1\"");
  EXPECT_EQ(saved.DrawerPin, 1);
  // The log quotes both names and escapes quotes inside them, so Caja "1" appears with a backslash
  // before each inner quote.
  EXPECT_NE(logText().find("vinculado a \"Panadería <Núñez>\" como \"Caja \\\"1\\\"\"\n"),
            std::string::npos)
      << logText();
  // The subscription was made before pairing, so the change is waiting here; one take must leave
  // nothing behind.
  EXPECT_TRUE(events->tryTake());
  EXPECT_FALSE(events->tryTake());
  app().unsubscribe(events);
}

// Handled as a number, 012345 would shrink to 12345, which has five digits and is refused.
TEST_F(PairingTest, LeadingZerosStay) {
  offer("012345", "tok-cero", "");
  EXPECT_EQ(pair(R"({"code":"012345"})").status, 200);
  EXPECT_EQ(sentCode(), "012345");
  EXPECT_EQ(app().token(), "tok-cero");
}

TEST_F(PairingTest, RepairingSendsTheOldTokenAndReplacesEverything) {
  setPairing("viejo", 1);
  // Replaces the offer from SetUp. The old record has pin 1, so the 0 expected below shows that a
  // missing pin clears the old one instead of keeping it.
  offer("123456", "tok-nuevo", "");  // no drawer_pin in the reply
  ASSERT_EQ(pair(R"({"code":"123456"})").status, 200);
  boost::json::array seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(header(seen[0], "authorization"), "Bearer viejo");
  Config cfg = app().config();
  EXPECT_EQ(cfg.Token, "tok-nuevo");
  EXPECT_EQ(cfg.AgentID, "a1");
  EXPECT_EQ(cfg.AgentName, "Caja \"1\"");
  EXPECT_EQ(cfg.OrgName, "Panadería <Núñez>");
  EXPECT_EQ(cfg.DrawerPin, 0);
  EXPECT_EQ(app().connection().word, kConnOK);
}

TEST_F(PairingTest, FailuresKeepTheOldPairing) {
  struct Case {
    const char* name;
    const char* body;
    const char* fault;  // "" for none
    std::string want;
  } cases[] = {
      {"a code the service refuses", R"({"code":"654321"})", "", "Código no válido"},
      {"a code of five digits", R"({"code":"12345"})", "", "el código tiene 6 números"},
      {"the service failing", R"({"code":"123456"})",
       R"({"path":"/api/pos-agent/pair","mode":"status","status":502,"body":"<html>"})",
       "Velanu respondió 502"},
      {"a reply without a token", R"({"code":"123456"})",
       R"({"path":"/api/pos-agent/pair","mode":"status","status":200,"body":"{\"agent\":{}}"})",
       "Velanu no ha enviado un token válido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setPairing("viejo", 1);
    if (*c.fault) fault(c.fault);
    HttpResponse r = pair(c.body);
    EXPECT_EQ(r.status, 400);
    // Built with the writer so that the expected text is escaped as JSON; the handler's reply ends
    // in a newline besides.
    JsonWriter want;
    want.beginObject().member("error", c.want).endObject();
    EXPECT_EQ(r.body, want.str() + "\n");
    expectOldPairing();
    EXPECT_FALSE(app().workWakeUp().tryTake());
  }
  // setPairing writes nothing to disk, so a file here could only come from a failed attempt that
  // saved something.
  EXPECT_FALSE(std::filesystem::exists(app().cfgPath()));
  // Each attempt that reached the service and its outcome, without the code; the line's date and
  // time (20 characters) left out.
  std::string messages;
  std::istringstream lines(logText());
  // substr throws if a line is shorter than 20 characters, so a line without the date and time
  // fails the test too.
  for (std::string line; std::getline(lines, line);) messages += line.substr(20) + "\n";
  std::string want;
  for (const Case& c : cases) {
    // The closing quote matters: 12345" is found in the five-digit body but not in the one with
    // 123456, where a 6 comes before the quote. Three of the four cases remain, with two log lines
    // each.
    if (std::string(c.body).find("12345\"") != std::string::npos) continue;  // never sent
    want += "vinculando con un código de Velanu\nvincular: " + c.want + "\n";
  }
  EXPECT_EQ(messages, want);
}

// The service holds the pairing until the end of the test: the error says the attempt's own limit
// ended it, which never comes early.
TEST_F(PairingTest, TheAttemptHasATimeLimit) {
  // Set before setPairing, because makeAgent reads the settings. It is well under the 5 s request
  // limit from SetUp, so this limit is the first to run out.
  settings.durations.pairLimit = 300ms;
  setPairing("viejo", 1);
  fault(R"({"path":"/api/pos-agent/pair","mode":"hold"})");
  auto t0 = Clock::now();
  HttpResponse r = pair(R"({"code":"123456"})");
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"tiempo de espera agotado\"}\n");
  EXPECT_GE(took, 300ms);
  expectOldPairing();
  EXPECT_FALSE(std::filesystem::exists(app().cfgPath()));
}

// The service holds the pairing until the end of the test: the error says the browser's leaving
// ended it.
TEST_F(PairingTest, TheAttemptEndsWhenTheBrowserGoes) {
  setPairing("viejo", 1);
  fault(R"({"path":"/api/pos-agent/pair","mode":"hold"})");
  Context browser = Context::background().withCancel();
  std::thread leaves([&] {
    // Waits until the simulator has the request, so the cancellation meets one in flight and not
    // one yet to start. If the wait gives up, the cancel still follows and pair is not left
    // hanging.
    eventually([&] { return !requests().empty(); });
    browser.cancel();
  });
  HttpResponse r = pair(R"({"code":"123456"})", browser);
  leaves.join();
  EXPECT_EQ(r.body, "{\"error\":\"cancelado\"}\n");
  expectOldPairing();
}

TEST_F(PairingTest, UnpairingAndPairingAgainKeepPrinterAndPendingEvents) {
  DrawerLog opening{Timestamp::now(), "Prueba desde el ordenador"};
  setPairing("viejo", 1, [&](Config& cfg) {
    cfg.Printer = "/dev/usb/lp0";
    cfg.PrinterManual = true;
    cfg.SetupDone = true;
    cfg.PendingDrawerLogs = {opening};
  });
  EXPECT_EQ(handleUnpair(panel(), HttpRequest{}).body, "{\"ok\":true}\n");
  EXPECT_EQ(app().token(), "");
  // Unpairing drops the token but leaves the pin; the next pairing replaces it, here with 0.
  EXPECT_EQ(app().drawerPin(), 1);
  EXPECT_EQ(app().connection().word, kConnUnpaired);
  EXPECT_EQ(app().connection().message, "Desvinculado desde este ordenador");
  EXPECT_TRUE(requests().empty());  // the service is not told

  offer("123456", "tok-2", "0");
  ASSERT_EQ(pair(R"({"code":"123456"})").status, 200);
  // Printer, set-up state and pending events are checked in the file, which has by now been
  // through both an unpairing and a new pairing.
  Config saved = loadConfig(app().cfgPath()).config;
  EXPECT_EQ(saved.Token, "tok-2");
  EXPECT_EQ(saved.DrawerPin, 0);
  EXPECT_EQ(saved.Printer, "/dev/usb/lp0");
  EXPECT_TRUE(saved.PrinterManual);
  EXPECT_TRUE(saved.SetupDone);
  ASSERT_EQ(saved.PendingDrawerLogs.size(), 1u);
  EXPECT_EQ(saved.PendingDrawerLogs[0].Reason, opening.Reason);
  std::string log = logText();
  EXPECT_NE(log.find("desvinculado: Desvinculado desde este ordenador\n"), std::string::npos);
  EXPECT_NE(log.find("vinculado a "), std::string::npos);
}

}  // namespace
}  // namespace nubo::cloudtest
