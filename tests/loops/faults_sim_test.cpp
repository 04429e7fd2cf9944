// The loops against a misbehaving service, and how they end.
#include <functional>
#include <future>
#include <map>
#include <set>

#include "cloud/work_loop.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "tests/loops/loops_fixture.h"
#include "tests/support/text_search.h"

namespace nubo::testing {
namespace {

class FaultsTest : public LoopsTest {};

// Each broken answer costs one logged failure; the queued job goes out with the next answer.
TEST_F(FaultsTest, BrokenPollAnswers) {
  durations.requestLimit = 300ms;
  makeAgent();
  pairAs();
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return conn() == kConnOK; }));
  const struct {
    const char* name;
    std::string fault;
    std::string logged;  // the start of the log line's error text
  } cases[] = {
      // Held far beyond the wait for the failure below: only the request limit can end it.
      {"held past the request limit", R"("mode":"hold","delay_ms":600000)", ""},
      {"connection dropped", R"("mode":"drop","count":2)", ""},
      {"html gateway page", R"("mode":"status","status":502,"body":"<h1>502</h1>")",
       "Velanu respondió 502"},
      {"service's own error",
       R"("mode":"status","status":500,"body":"{\"error\":\"Base de datos caída\"}")",
       "Base de datos caída"},
      {"error member not text", R"("mode":"status","status":500,"body":"{\"error\":7}")",
       "Velanu respondió 500"},
      {"success that is not JSON", R"("mode":"status","status":200,"body":"<html>")", ""},
      {"jobs not a list", R"("mode":"status","status":200,"body":"{\"jobs\":\"j\"}")", ""},
      {"drawer pin with a fraction",
       R"("mode":"status","status":200,"body":"{\"jobs\":[],\"drawer_pin\":1.5}")", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "f" + std::to_string(++n);
    std::size_t failures = test::occurrences(logText(), "recoger trabajos: ");
    sim.fault(R"({"path":"/api/pos-agent/jobs",)" + c.fault + "}");
    ASSERT_TRUE(eventually(
        [&] { return test::occurrences(logText(), "recoger trabajos: ") == failures + 1; }));
    std::string log = logText();
    auto line = log.rfind("recoger trabajos: ");
    std::string text = log.substr(line + 18, log.find('\n', line) - line - 18);
    EXPECT_FALSE(text.empty());
    if (!c.logged.empty()) {
      EXPECT_EQ(text, c.logged);
    }
    EXPECT_EQ(conn(), kConnOK);  // one failure in a row
    sim.queueJob(id, id);
    ASSERT_TRUE(waitResults(id));
  }
  EXPECT_EQ(app().drawerPin(), 0);
  EXPECT_EQ(printed(), "f1f2f3f4f5f6f7f8");
}

// The token is revoked while the first result is on its way: the rest of the answer is still
// printed, each result gets one attempt, the next poll unpairs. Sent again after a new pairing,
// the jobs are acknowledged without a second print.
TEST_F(FaultsTest, TokenRevokedInTheMiddleOfAnAnswer) {
  pairAs("tok1");
  sim.fault(R"({"path":"/api/pos-agent/jobs/m1/result","mode":"hold","count":1})");
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  for (const char* id : {"m1", "m2", "m3"}) {
    w.beginObject().member("id", id).member("kind", "ticket").member("payload", base64Encode(id));
    w.endObject();
  }
  w.endArray().endObject();
  sim.queueRaw(w.str());
  startWorkLoop();
  ASSERT_EQ(sim.waitRequests("/api/pos-agent/jobs/m1", 1).size(), 1u);
  sim.revoke();
  sim.release();  // m1's result meets the revocation too
  ASSERT_TRUE(eventually([&] { return conn() == kConnUnpaired; }));
  EXPECT_EQ(printed(), "m1m2m3");
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs/m2/result").size(), 1u);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs/m3/result").size(), 1u);

  pairAs("tok2");
  sim.queueRaw(w.str());
  ASSERT_TRUE(
      eventually([&] { return resultsFor("m3").size() >= 1 && resultsFor("m2").size() >= 1; }));
  EXPECT_EQ(printed(), "m1m2m3");
  EXPECT_EQ(recent().size(), 3u);
}

// Quitting while the first job's result is on its way: the post goes on for the result grace,
// since a printed ticket whose result is lost would print again after the restart, and is cut off
// when the grace runs out; never tried again. The jobs after it are left to the service, which
// still holds them, rather than printed without a way to say so. (Which of the two comes first is
// a table of the fake-clock tests, JobLoop.AQuitDuringAResultPost; here each goes over the wire.)
TEST_F(FaultsTest, QuitInTheMiddleOfAnAnswerPrintsNoMore) {
  const struct {
    const char* name;
    bool releasedInTheGrace;  // the service answers the held post once the quit has begun
    std::chrono::milliseconds grace;
  } cases[] = {
      // A grace far beyond the test's wait: the post's answer must end the stop.
      {"the post ends within the grace", true, 10min},
      {"the grace runs out first", false, 300ms},
  };
  pairAs();
  std::string printedBefore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.releasedInTheGrace ? "a" : "b";
    const std::string q1 = prefix + "q1";
    durations.resultGrace = c.grace;
    life = Context::background().withCancel();
    sim.fault(R"({"path":"/api/pos-agent/jobs/)" + q1 + R"(/result","mode":"hold"})");
    JsonWriter w;
    w.beginObject().key("jobs").beginArray();
    for (const char* n : {"q1", "q2", "q3"}) {
      const std::string id = prefix + n;
      w.beginObject().member("id", id).member("kind", "ticket").member("payload", base64Encode(id));
      w.endObject();
    }
    w.endArray().endObject();
    sim.queueRaw(w.str());
    startWorkLoop();
    ASSERT_EQ(sim.waitRequests("/api/pos-agent/jobs/" + q1, 1).size(), 1u);
    std::future<Clock::duration> stop = std::async(std::launch::async, [&] { return stopLoops(); });
    if (c.releasedInTheGrace) {
      ASSERT_TRUE(eventually([&] { return life.done(); }));
      sim.release();
    }
    // A guard only: the stop ends at the post's answer or at the end of the grace.
    if (stop.wait_for(kWaitLimit) != std::future_status::ready) {
      work->cutResults();
      FAIL() << "the stop did not end";
    }
    EXPECT_EQ(resultsFor(q1).size(), c.releasedInTheGrace ? 1u : 0u);
    EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs/" + q1).size(), 1u);
    EXPECT_TRUE(sim.requestsTo("/api/pos-agent/jobs/" + prefix + "q2").empty());
    EXPECT_EQ(printed(), printedBefore + q1);
    printedBefore = printed();
  }
}

// A poll sent with the old token is refused after the user has paired again: the refusal says
// nothing about the new pairing, which stays.
TEST_F(FaultsTest, ARefusalOfAnOldTokenKeepsTheNewPairing) {
  durations.requestLimit = 10min;  // the held poll ends only when the test lets it go
  makeAgent();
  pairAs("tok1");
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"hold"})");
  startWorkLoop();
  ASSERT_EQ(sim.waitRequests(kPolls, 1).size(), 1u);
  sim.revoke();
  pairAs("tok2");
  sim.release();  // the poll sent with tok1 is refused now
  ASSERT_GE(sim.waitRequests(kPolls, 3).size(), 3u);
  EXPECT_EQ(token(), "tok2");
  EXPECT_EQ(conn(), kConnOK);
  EXPECT_EQ(logText().find("desvinculado:"), std::string::npos);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs?").back().authorization, "Bearer tok2");
}

// The service fails now and then while jobs keep coming: after every third job the next two
// requests fail, whatever they are (polls, result posts), with a 503 or a dropped connection in
// turn. Like the real service, the test sends again every job without a recorded outcome. Every
// job ends up printed exactly once and acknowledged.
TEST_F(FaultsTest, FlappingServiceNeitherLosesNorRepeatsJobs) {
  durations.backoffStart = 20ms;
  durations.backoffDoubleBelow = 80ms;
  makeAgent();
  pairAs();
  startWorkLoop();
  const char* faults[] = {R"({"path":"/api/pos-agent/","mode":"status","status":503,"count":2})",
                          R"({"path":"/api/pos-agent/","mode":"drop","count":2})"};
  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) {
    std::string id = "x" + std::to_string(i);
    all.insert(id);
    sim.queueJob(id, "<" + id + ">");
    if (i % 3 != 2) continue;
    sim.fault(faults[(i / 3) % 2]);
    // The next jobs come once the two requests that meet the fault have arrived.
    const std::size_t arrived = sim.requestsTo("/api/pos-agent/").size() + 2;
    ASSERT_GE(sim.waitRequests("/api/pos-agent/", arrived).size(), arrived);
  }

  auto unacknowledged = [&] {
    std::set<std::string> missing;
    auto results = sim.results();
    for (const auto& id : all) {
      const auto* r = results.if_contains(id);
      if (!r || r->as_array().empty()) missing.insert(id);
    }
    return missing;
  };
  // The agent is through with a job once the service took its result or it was tried three
  // times. The faults are used up by then: the jobs sent again are acknowledged.
  auto settled = [&] {
    const std::set<std::string> missing = unacknowledged();
    std::map<std::string, std::size_t> attempts;
    for (const auto& r : sim.requestsTo("/api/pos-agent/jobs/")) ++attempts[r.path];
    for (const auto& id : missing) {
      if (attempts["/api/pos-agent/jobs/" + id + "/result"] < 3) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually(settled));
  for (const auto& id : unacknowledged()) sim.queueJob(id, "<" + id + ">");
  EXPECT_TRUE(eventually([&] { return unacknowledged().empty(); }));

  std::string out = printed();
  for (const auto& id : all) {
    SCOPED_TRACE(id);
    EXPECT_EQ(test::occurrences(out, "<" + id + ">"), 1u);
    for (const auto& [ok, error] : resultsFor(id)) EXPECT_TRUE(ok) << error;
  }
  EXPECT_EQ(test::occurrences(logText(), "falló"), 0u);
}

// A request on its way when the agent quits is cut off with the loop's context, and the loop ends
// without a word. The simulator holds the request for a minute and the request limit is longer
// still, so only the cancellation can end it within the test's wait; that wait is a guard, not a
// measure of how prompt the cut is. The loops' own waits end with their context on the fake clock
// (JobLoop.AQuitDuringAWaitEndsTheLoopQuietly, HeartbeatLoop's tables).
struct EndCase {
  const char* name;
  std::function<void(LoopsTest&)> arrange;  // starts the loop and waits for its held request
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class CancellationTest : public LoopsTest, public ::testing::WithParamInterface<EndCase> {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    durations.requestLimit = 10min;
    makeAgent();
  }
};

TEST_P(CancellationTest, ARequestOnItsWayIsCutOffQuietly) {
  GetParam().arrange(*this);
  std::string logBefore = logText();
  EXPECT_LT(stopLoops(), kWaitLimit);
  EXPECT_EQ(logText(), logBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, CancellationTest,
    ::testing::Values(EndCase{"JobPoll",
                              [](LoopsTest& t) {
                                t.pairAs();
                                t.sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"hold"})");
                                t.startWorkLoop();
                                ASSERT_EQ(t.sim.waitRequests(LoopsTest::kPolls, 1).size(), 1u);
                              }},
                      EndCase{"StatusReport",
                              [](LoopsTest& t) {
                                t.pairAs();
                                t.sim.fault(R"({"path":"/api/pos-agent/status","mode":"hold"})");
                                t.startHeartbeat();
                                ASSERT_EQ(t.sim.waitRequests("/api/pos-agent/status", 1).size(),
                                          1u);
                              }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nubo::testing
