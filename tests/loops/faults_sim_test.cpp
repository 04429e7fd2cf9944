// The loops against a misbehaving service, and how they end.
#include <atomic>
#include <map>
#include <set>

#include "cloud/work_loop.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "tests/loops/loops_fixture.h"

namespace nubo::testing {
namespace {

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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
      {"held past the request limit", R"("mode":"slow","delay_ms":3000)", ""},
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
    std::size_t failures = count(logText(), "recoger trabajos: ");
    auto t0 = Clock::now();
    sim.fault(R"({"path":"/api/pos-agent/jobs",)" + c.fault + "}");
    ASSERT_TRUE(eventually([&] { return count(logText(), "recoger trabajos: ") == failures + 1; }));
    EXPECT_LT(Clock::now() - t0, 2s);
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
  sim.fault(R"({"path":"/api/pos-agent/jobs/m1/result","mode":"slow","delay_ms":300,"count":1})");
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  for (const char* id : {"m1", "m2", "m3"}) {
    w.beginObject().member("id", id).member("kind", "ticket").member("payload", base64Encode(id));
    w.endObject();
  }
  w.endArray().endObject();
  sim.queueRaw(w.str());
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return !sim.requestsTo("/api/pos-agent/jobs/m1").empty(); }));
  sim.revoke();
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
// still holds them, rather than printed without a way to say so.
TEST_F(FaultsTest, QuitInTheMiddleOfAnAnswerPrintsNoMore) {
  const struct {
    const char* name;
    std::chrono::milliseconds postTakes, grace;
    bool recorded;  // the service has the first result once the loop has ended
    std::chrono::milliseconds stopAtLeast, stopBelow;
  } cases[] = {
      {"the post ends within the grace", 600ms, 2000ms, true, 300ms, 1000ms},
      {"the grace runs out first", 5000ms, 300ms, false, 300ms, 800ms},
  };
  pairAs();
  std::string printedBefore;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = c.recorded ? "a" : "b";
    const std::string q1 = prefix + "q1";
    durations.resultGrace = c.grace;
    life = Context::background().withCancel();
    sim.fault(R"({"path":"/api/pos-agent/jobs/)" + q1 + R"(/result","mode":"slow","delay_ms":)" +
              std::to_string(c.postTakes.count()) + "}");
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
    ASSERT_TRUE(eventually([&] { return !sim.requestsTo("/api/pos-agent/jobs/" + q1).empty(); }));
    auto took = stopLoops();
    EXPECT_GE(took, c.stopAtLeast);
    EXPECT_LT(took, c.stopBelow);
    EXPECT_EQ(resultsFor(q1).size(), c.recorded ? 1u : 0u);
    EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs/" + q1).size(), 1u);
    EXPECT_TRUE(sim.requestsTo("/api/pos-agent/jobs/" + prefix + "q2").empty());
    EXPECT_EQ(printed(), printedBefore + q1);
    printedBefore = printed();
  }
}

// A poll sent with the old token is refused after the user has paired again: the refusal says
// nothing about the new pairing, which stays.
TEST_F(FaultsTest, ARefusalOfAnOldTokenKeepsTheNewPairing) {
  pairAs("tok1");
  sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"slow","delay_ms":400})");
  startWorkLoop();
  ASSERT_TRUE(eventually([&] { return pollCount() == 1; }));
  sim.revoke();
  pairAs("tok2");
  ASSERT_TRUE(eventually([&] { return pollCount() >= 3; }));
  EXPECT_EQ(token(), "tok2");
  EXPECT_EQ(conn(), kConnOK);
  EXPECT_EQ(logText().find("desvinculado:"), std::string::npos);
  EXPECT_EQ(sim.requestsTo("/api/pos-agent/jobs?").back().authorization, "Bearer tok2");
}

// The service goes up and down every few tens of milliseconds while jobs keep coming; like the
// real service, the test sends again every job without a recorded outcome. Every job ends up
// printed exactly once and acknowledged.
TEST_F(FaultsTest, FlappingServiceNeitherLosesNorRepeatsJobs) {
  durations.backoffStart = 20ms;
  durations.backoffDoubleBelow = 80ms;
  makeAgent();
  pairAs();
  startWorkLoop();
  std::atomic<bool> flapping = true;
  std::jthread flapper([&] {
    const char* modes[] = {R"({"path":"/api/pos-agent/","mode":"status","status":503,"count":-1})",
                           R"({"path":"/api/pos-agent/","mode":"drop","count":-1})"};
    int i = 0;
    while (flapping) {
      sim.fault(modes[i++ % 2]);
      std::this_thread::sleep_for(80ms);
      sim.reset();
      std::this_thread::sleep_for(50ms);
    }
  });

  std::set<std::string> all;
  for (int i = 0; i < 30; ++i) {
    std::string id = "x" + std::to_string(i);
    all.insert(id);
    sim.queueJob(id, "<" + id + ">");
    std::this_thread::sleep_for(30ms);
  }
  flapping = false;
  flapper.join();
  sim.reset();

  auto unacknowledged = [&] {
    std::set<std::string> missing;
    auto results = sim.results();
    for (const auto& id : all) {
      const auto* r = results.if_contains(id);
      if (!r || r->as_array().empty()) missing.insert(id);
    }
    return missing;
  };
  for (int round = 0; round < 5 && !unacknowledged().empty(); ++round) {
    for (const auto& id : unacknowledged()) sim.queueJob(id, "<" + id + ">");
    eventually([&] { return unacknowledged().empty(); }, 2s);
  }
  EXPECT_TRUE(unacknowledged().empty());

  std::string out = printed();
  for (const auto& id : all) {
    SCOPED_TRACE(id);
    EXPECT_EQ(count(out, "<" + id + ">"), 1u);
    for (const auto& [ok, error] : resultsFor(id)) EXPECT_TRUE(ok) << error;
  }
  EXPECT_EQ(count(logText(), "falló"), 0u);
  EXPECT_GE(count(logText(), "recoger trabajos: "), 3u);  // the flapping was felt
}

// Both loops end within milliseconds of the cancellation, wherever they are, and say nothing.
struct EndCase {
  const char* name;
  std::function<void(LoopsTest&)> arrange;  // starts the loop and brings it to the spot
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class CancellationTest : public LoopsTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CancellationTest, EndsPromptlyAndQuietly) {
  GetParam().arrange(*this);
  std::this_thread::sleep_for(100ms);
  std::string logBefore = logText();
  auto took = stopLoops();
  EXPECT_LT(took, 200ms);
  EXPECT_EQ(logText(), logBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Loops, CancellationTest,
    ::testing::Values(
        EndCase{"JobLoopUnpairedWait",
                [](LoopsTest& t) {
                  t.durations.unpairedWait = 10s;
                  t.makeAgent();
                  t.startWorkLoop();
                }},
        EndCase{"JobLoopHeldPoll",
                [](LoopsTest& t) {
                  t.pairAs();
                  t.sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"slow","delay_ms":10000})");
                  t.startWorkLoop();
                  ASSERT_TRUE(eventually([&] { return t.pollCount() == 1; }));
                }},
        EndCase{"JobLoopBackOff",
                [](LoopsTest& t) {
                  t.durations.backoffStart = 10s;
                  t.makeAgent();
                  t.pairAs();
                  t.sim.fault(R"({"path":"/api/pos-agent/jobs","mode":"status","status":500})");
                  t.startWorkLoop();
                  ASSERT_TRUE(eventually(
                      [&] { return t.logText().find("recoger trabajos") != std::string::npos; }));
                }},
        EndCase{"HeartbeatWait",
                [](LoopsTest& t) {
                  t.pairAs();
                  t.startHeartbeat();
                  ASSERT_TRUE(eventually(
                      [&] { return t.sim.requestsTo("/api/pos-agent/status").size() == 1; }));
                }},
        EndCase{"HeartbeatReport",
                [](LoopsTest& t) {
                  t.pairAs();
                  t.sim.fault(R"({"path":"/api/pos-agent/status","mode":"slow","delay_ms":10000})");
                  t.startHeartbeat();
                  ASSERT_TRUE(eventually(
                      [&] { return t.sim.requestsTo("/api/pos-agent/status").size() == 1; }));
                }}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nubo::testing
