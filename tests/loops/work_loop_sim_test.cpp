// The job loop against the simulated service.
#include <sys/stat.h>

#include <filesystem>

#include "cloud/work_loop.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "printer/print_gate.h"
#include "tests/loops/loops_fixture.h"
#include "tests/support/job_replies.h"

namespace nubo::testing {
namespace {

using Outcomes = std::vector<std::pair<bool, std::string>>;

std::string jobsJson(const std::vector<std::pair<std::string, std::string>>& idAndBytes) {
  return test::jobsReplyJSON(idAndBytes);
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WorkLoopTest : public LoopsTest {};

TEST_F(WorkLoopTest, PrintsAnAnswerInOrderAndReportsEachJob) {
  pairAs();
  sim.queueRaw(jobsJson({{"j1", "uno\n"}, {"j2", "dos\n"}, {"j3", "tres\n"}}));
  startWorkLoop();
  ASSERT_TRUE(waitResults("j3"));

  EXPECT_EQ(printed(), "uno\ndos\ntres\n");
  for (const char* id : {"j1", "j2", "j3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(resultsFor(id), (Outcomes{{true, ""}}));
  }
  std::vector<std::string> posted;
  for (const auto& r : sim.requestsTo("/api/pos-agent/jobs/")) {
    posted.push_back(r.path);
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.authorization, "Bearer tok");
  }
  EXPECT_EQ(posted, (std::vector<std::string>{"/api/pos-agent/jobs/j1/result",
                                              "/api/pos-agent/jobs/j2/result",
                                              "/api/pos-agent/jobs/j3/result"}));
  EXPECT_EQ(conn(), kConnOK);
  EXPECT_EQ(connErr(), "");
  auto entries = recent();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ID, "j3");  // newest first
  EXPECT_EQ(entries[2].ID, "j1");
  EXPECT_TRUE(entries[0].OK);
  EXPECT_EQ(entries[0].Kind, "ticket");
  EXPECT_EQ(entries[0].Source, "velanu");
  EXPECT_EQ(entries[0].Error, "");
  EXPECT_EQ(count(logText(), "falló"), 0u);
}

TEST_F(WorkLoopTest, EmptyAnswersFlushDrawerEventsAndPollAgainAtOnce) {
  pairAs();
  app().updateConfig([](Config& c) {
    c.PendingDrawerLogs.push_back({Timestamp::now(), "Prueba desde el ordenador"});
  });
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  ASSERT_TRUE(eventually([&] { return !sim.requestsTo("/api/pos-agent/drawer-log").empty(); }));
  EXPECT_TRUE(eventually([&] { return app().config().PendingDrawerLogs.empty(); }));

  // The simulator holds each empty poll for 100 ms; the loop adds no pause of its own.
  std::size_t before = pollCount();
  std::this_thread::sleep_for(800ms);
  EXPECT_GE(pollCount() - before, 5u);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/drawer-log").size(), 1u);
  EXPECT_TRUE(recent().empty());
  EXPECT_EQ(logText().find("recoger trabajos"), std::string::npos);
}

TEST_F(WorkLoopTest, FailedJobsAreLoggedListedReportedAndTriedAgain) {
  pairAs();
  startWorkLoop();
  const struct {
    const char* name;
    std::string target;
    std::string payload;  // as sent
    std::string error;    // as the service gets it
    std::string shown;    // in the panel; the log has it beside the error
  } cases[] = {
      {"no printer chosen", "", base64Encode("a"), kNoPrinterText, ""},
      {"folder missing", dir + "/nope/p.bin", base64Encode("b"),
       "open " + dir + "/nope/p.bin: no such file or directory",
       "No existe: " + dir + "/nope/p.bin"},
      {"not a path", "COM3", base64Encode("c"),
       "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)", ""},
      {"payload not base64", printerPath, "@@@@", "illegal base64 data at input byte 0", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "bad" + std::to_string(++n);
    app().updateConfig([&](Config& cfg) { cfg.Printer = c.target; });
    JsonWriter w;
    w.beginObject().key("jobs").beginArray();
    w.beginObject().member("id", id).member("kind", "ticket").member("payload", c.payload);
    w.endObject().endArray().endObject();
    sim.queueRaw(w.str());
    ASSERT_TRUE(waitResults(id));
    EXPECT_EQ(resultsFor(id), (Outcomes{{false, c.error}}));
    const std::string logged = c.shown.empty() ? c.error : c.error + " (" + c.shown + ")";
    EXPECT_NE(logText().find("trabajo " + id + " (ticket) falló: " + logged + "\n"),
              std::string::npos)
        << logText();
    auto entries = recent();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].ID, id);
    EXPECT_FALSE(entries[0].OK);
    EXPECT_EQ(entries[0].Error, c.shown.empty() ? c.error : c.shown);
  }
  EXPECT_EQ(printed(), "");

  // The service sends the first one again once a printer is chosen.
  app().updateConfig([&](Config& cfg) { cfg.Printer = printerPath; });
  sim.queueJob("bad1", "a");
  ASSERT_TRUE(waitResults("bad1", 2));
  EXPECT_EQ(resultsFor("bad1")[1], (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(printed(), "a");

  // No failed job was kept as printed: only the one that printed in the end is.
  stopLoops();
  std::vector<std::string> done;
  for (const auto& entry : work->doneIDs()) done.push_back(entry.first);
  EXPECT_EQ(done, std::vector<std::string>{"bad1"});
}

TEST_F(WorkLoopTest, DrawerPinFromTheReply) {
  pairAs();
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  const struct {
    const char* name;
    int64_t stored;
    const char* sent;
    int64_t after;
    bool saved;
  } cases[] = {
      {"equal", 1, "1", 1, false},
      {"different", 0, "1", 1, true},
      {"zero is a value", 1, "0", 0, true},
      {"null changes nothing", 1, "null", 1, false},
  };
  const std::string cfgPath = app().cfgPath();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers made with the previous case's pin are all handled before the stored pin is set.
    sim.post("/_sim/poll-drawer-pin", R"({"pin":null})");
    ASSERT_TRUE(waitPolls(2));
    app().updateConfig([&](Config& cfg) { cfg.DrawerPin = c.stored; });
    std::filesystem::remove(cfgPath);
    sim.post("/_sim/poll-drawer-pin", std::string(R"({"pin":)") + c.sent + "}");
    // The second poll from now starts after an answer made with the new setting was handled.
    ASSERT_TRUE(waitPolls(2));
    EXPECT_EQ(app().drawerPin(), c.after);
    EXPECT_EQ(std::filesystem::exists(cfgPath), c.saved);
    if (c.saved) {
      EXPECT_NE(test::readWholeFile(cfgPath).find("\"drawer_pin\": " + std::to_string(c.after)),
                std::string::npos);
    }
  }
}

TEST_F(WorkLoopTest, SecondFailedPollSetsOfflineAndAnAnswerSetsOkAgain) {
  pairAs();
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));

  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":502,)"
            R"("body":"<html>bad gateway</html>","content_type":"text/html","count":1})");
  ASSERT_TRUE(eventually([&] { return count(logText(), "recoger trabajos:") == 1; }));
  EXPECT_NE(logText().find("recoger trabajos: Velanu respondió 502\n"), std::string::npos);
  EXPECT_EQ(conn(), kConnOK);
  ASSERT_TRUE(waitPolls(2));
  EXPECT_EQ(conn(), kConnOK);

  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":503,)"
            R"("body":"{\"error\":\"Servicio en mantenimiento\"}","count":2})");
  ASSERT_TRUE(eventually([&] { return conn() == kConnOffline; }));
  EXPECT_EQ(connErr(), "Sin conexión con Velanu");
  EXPECT_EQ(count(logText(), "recoger trabajos: Servicio en mantenimiento\n"), 2u);
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  EXPECT_EQ(connErr(), "");
  EXPECT_EQ(count(logText(), "recoger trabajos:"), 3u);
}

TEST_F(WorkLoopTest, WakeUpCutsTheBackOffShortAndTheWaitStillDoubles) {
  durations.backoffStart = 300ms;
  durations.backoffDoubleBelow = 10s;
  makeAgent();
  pairAs();
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500,"count":-1})");
  app().workWakeUp().tryTake();  // the kick of the pairing would cut the first wait short
  startWorkLoop();
  // Polls at 0 and 300 ms; the next wait (600 ms) is cut short by a kick after 100 ms, and the
  // one after it is 1200 ms.
  ASSERT_TRUE(eventually([&] { return pollCount() >= 2; }));
  auto second = Clock::now();
  std::this_thread::sleep_for(100ms);
  app().kick();
  auto at = watchArrivals("/api/pos-agent/jobs?", 1500ms, 2);
  ASSERT_GE(at.size(), 2u);
  EXPECT_LT(at[0] - second, 250ms);
  EXPECT_GE(at[1] - at[0], 1100ms);
}

TEST_F(WorkLoopTest, DroppedPairingWaitsUnpairedAndANewPairingPollsAtOnce) {
  durations.unpairedWait = 10s;
  makeAgent();
  startWorkLoop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/").size(), 0u);

  // The kick from pairing ends the 10-second wait.
  auto t0 = Clock::now();
  pairAs("tok1");
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }, 2s));
  EXPECT_LT(Clock::now() - t0, 2s);

  sim.revoke();
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(connErr(), kDroppedByService);
  EXPECT_EQ(token(), "");
  EXPECT_NE(logText().find("desvinculado: Se ha desvinculado desde el panel de Velanu\n"),
            std::string::npos);
  EXPECT_EQ(test::readWholeFile(app().cfgPath()).find("dG9rMQ"),
            std::string::npos);  // "tok1" encoded
  std::size_t polls = pollCount();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(pollCount(), polls);

  pairAs("tok2");
  ASSERT_TRUE(eventually([&] { return pollCount() > polls; }, 1s));
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs?").back().authorization, "Bearer tok2");
  EXPECT_TRUE(eventually([&] { return conn() == kConnOK; }));
}

TEST_F(WorkLoopTest, FailuresCountedBeforeAnUnpairingCarryOver) {
  durations.backoffStart = 100ms;
  makeAgent();
  pairAs("tok1");
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  // The next poll fails once (one failure, word unchanged), the one after meets the revocation.
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500,"count":1})");
  sim.revoke();
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(count(logText(), "recoger trabajos:"), 1u);

  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500,"count":1})");
  pairAs("tok2");
  ASSERT_TRUE(eventually([&] { return count(logText(), "recoger trabajos:") == 2; }));
  EXPECT_EQ(conn(), kConnOffline);
  EXPECT_TRUE(eventually([&] { return conn() == kConnOK; }));
}

}  // namespace
}  // namespace nubo::testing
