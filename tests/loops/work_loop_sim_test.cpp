// The job loop against the simulated service.
#include <sys/stat.h>

#include <filesystem>

#include "cloud/work_loop.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "printer/print_gate.h"
#include "tests/loops/loops_fixture.h"
#include "tests/support/job_replies.h"
#include "tests/support/text_search.h"

namespace nubo::testing {
namespace {

using Outcomes = std::vector<std::pair<bool, std::string>>;

std::string jobsJson(const std::vector<std::pair<std::string, std::string>>& idAndBytes) {
  return test::jobsReplyJSON(idAndBytes);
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
  EXPECT_EQ(test::occurrences(logText(), "falló"), 0u);
}

// The pending openings go up after an answered poll, once: the polls after it send nothing more.
// (That an answered poll is followed by the next without a wait is shown on the fake clock.)
TEST_F(WorkLoopTest, AnsweredPollsFlushDrawerEventsOnce) {
  pairAs();
  app().updateConfig([](Config& c) {
    c.PendingDrawerLogs.push_back({Timestamp::now(), "Prueba desde el ordenador"});
  });
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  ASSERT_EQ(sim.waitRequests("/api/pos-agent/drawer-log", 1).size(), 1u);
  EXPECT_TRUE(eventually([&] { return app().config().PendingDrawerLogs.empty(); }));

  // Each answered poll is followed by an upload of what is pending, before the next poll: five
  // polls later a second upload would be there.
  ASSERT_TRUE(waitPolls(5));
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

// A pin in a poll's answer is stored and saved. Which pins change what is a table of the fake-clock
// tests (JobLoop.DrawerPinFromTheReply).
TEST_F(WorkLoopTest, DrawerPinFromTheReplyIsSaved) {
  pairAs();
  ASSERT_EQ(app().drawerPin(), 0);
  sim.post("/_sim/poll-drawer-pin", R"({"pin":1})");
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return app().drawerPin() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return test::readWholeFile(app().cfgPath()).find("\"drawer_pin\": 1") != std::string::npos;
  })) << test::readWholeFile(app().cfgPath());
}

TEST_F(WorkLoopTest, SecondFailedPollSetsOfflineAndAnAnswerSetsOkAgain) {
  pairAs();
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));

  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":502,)"
            R"("body":"<html>bad gateway</html>","content_type":"text/html","count":1})");
  ASSERT_TRUE(eventually([&] { return test::occurrences(logText(), "recoger trabajos:") == 1; }));
  EXPECT_NE(logText().find("recoger trabajos: Velanu respondió 502\n"), std::string::npos);
  EXPECT_EQ(conn(), kConnOK);
  ASSERT_TRUE(waitPolls(2));
  EXPECT_EQ(conn(), kConnOK);

  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":503,)"
            R"("body":"{\"error\":\"Servicio en mantenimiento\"}","count":2})");
  ASSERT_TRUE(eventually([&] { return conn() == kConnOffline; }));
  EXPECT_EQ(connErr(), "Sin conexión con Velanu");
  EXPECT_EQ(test::occurrences(logText(), "recoger trabajos: Servicio en mantenimiento\n"), 2u);
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  EXPECT_EQ(connErr(), "");
  EXPECT_EQ(test::occurrences(logText(), "recoger trabajos:"), 3u);
}

// A pairing wakes the unpaired wait at once, a refusal of the token unpairs, and a new pairing
// polls with the new token. The waits themselves (3 s unpaired, no request meanwhile, the back-off
// and the wake-ups that cut it short) are tables of the fake-clock tests
// (JobLoop.UnpairedItWaitsAndAPairingWakesIt, JobLoop.BackOffAndTheConnectionWord).
TEST_F(WorkLoopTest, DroppedPairingAndANewPairing) {
  durations.unpairedWait = 10min;  // within the test's limits only a wake-up ends it
  makeAgent();
  startWorkLoop();
  pairAs("tok1");
  auto polls = sim.waitRequests(kPolls, 1);
  ASSERT_FALSE(polls.empty()) << "the pairing did not wake the loop";
  EXPECT_EQ(polls[0].authorization, "Bearer tok1");
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));

  sim.revoke();
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(connErr(), kDroppedByService);
  EXPECT_EQ(token(), "");
  EXPECT_NE(logText().find("desvinculado: Se ha desvinculado desde el panel de Velanu\n"),
            std::string::npos);
  // The pairing is forgotten in memory, word and record together, then on disk.
  EXPECT_TRUE(eventually([&] {
    return test::readWholeFile(app().cfgPath()).find("dG9rMQ") == std::string::npos;  // "tok1"
  }));

  const std::size_t before = pollCount();
  pairAs("tok2");
  polls = sim.waitRequests(kPolls, before + 1);
  ASSERT_GT(polls.size(), before) << "the new pairing did not wake the loop";
  EXPECT_EQ(polls[before].authorization, "Bearer tok2");
  EXPECT_TRUE(eventually([&] { return conn() == kConnOK; }));
}

TEST_F(WorkLoopTest, FailuresCountedBeforeAnUnpairingCarryOver) {
  durations.backoffStart = 100ms;
  makeAgent();
  pairAs("tok1");
  // The loop's first poll fails (one failure, word unchanged), the one after meets the
  // revocation. Both are set before the loop starts, so no poll is on its way meanwhile.
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500,"count":1})");
  sim.revoke();
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(test::occurrences(logText(), "recoger trabajos:"), 1u);

  // The poll after the second failure is held, so the word it leaves can be read before the
  // next poll's success changes it.
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500,"count":1})");
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"hold","count":1})");
  pairAs("tok2");
  ASSERT_TRUE(eventually([&] { return test::occurrences(logText(), "recoger trabajos:") == 2; }));
  EXPECT_EQ(conn(), kConnOffline) << logText();
  sim.release();
  EXPECT_TRUE(eventually([&] { return conn() == kConnOK; }));
}

}  // namespace
}  // namespace nubo::testing
