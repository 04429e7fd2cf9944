/*
 * Wires an agent to a simulated service and runs its loops on threads of their own. Both loops
 * share the life context, which stopLoops() cancels before it joins them; a test that starts a
 * loop again must first assign a fresh one. Changed durations reach the agent's settings only
 * through makeAgent(), whereas stopLoops() reads resultGrace directly.
 */
#include "tests/loops/loops_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include "cloud/pairing.h"
#include "core/log.h"

namespace nubo::testing {

void LoopsTest::SetUp() {
  dir = tmp.path();
  printerPath = dir + "/printer.bin";
  logPath = dir + "/agent.log";
  logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  Logger::setFd(logFd);

  sim.complain = [](const std::string& what) { ADD_FAILURE() << "simulator: " << what; };
  // The simulator has to be up before makeAgent(), which takes the service's address from it.
  ASSERT_TRUE(sim.start(100)) << "simulator did not start";

  durations.unpairedWait = 200ms;
  durations.backoffStart = 50ms;
  durations.backoffDoubleBelow = 400ms;
  durations.resultRetryPause = 20ms;
  durations.heartbeatPeriod = 10s;
  durations.requestLimit = 3s;
  makeAgent();
}

void LoopsTest::TearDown() {
  stopLoops();
  work.reset();
  heartbeat.reset();
  parts.reset();
  sim.stop();
  // The logger lets go of the descriptor before it is closed, so no later line goes to a closed or
  // reused one.
  Logger::setFd(-1);
  if (logFd >= 0) close(logFd);
}

void LoopsTest::makeAgent(Config cfg) {
  // Both loops are built on the app, cloud and printer inside parts, so they go before it.
  work.reset();
  heartbeat.reset();
  parts.reset();
  AppSettings settings;
  settings.cfgPath = dir + "/config.json";
  settings.uiToken = "test-token";
  settings.ipcSecret = "test-secret";
  settings.serverURL = sim.url();
  settings.durations = durations;
  parts = std::make_unique<test::AgentParts>(std::move(settings), std::move(cfg));
}

void LoopsTest::makeAgent() {
  Config cfg;
  cfg.Printer = printerPath;
  makeAgent(std::move(cfg));
}

void LoopsTest::pairAs(const std::string& tok) {
  sim.offerPairing(tok);
  Error e = pair(app(), parts->cloud, life.withTimeout(5s), "123456");
  ASSERT_TRUE(e.ok()) << e.text();
}

void LoopsTest::startWorkLoop() {
  work = std::make_unique<WorkLoop>(parts->app, parts->cloud, parts->printer, clock);
  // A jthread has no join with a time limit; this future lets stopLoops() wait for the loop's end
  // for the grace only.
  std::promise<void> ended;
  workEnded = ended.get_future();
  workThread = std::jthread([this, ended = std::move(ended)]() mutable {
    work->workLoop(life);
    ended.set_value();
  });
}

void LoopsTest::startHeartbeat() {
  heartbeat = std::make_unique<Heartbeat>(parts->app, parts->cloud, parts->printer, clock);
  beatThread = std::jthread([this] { heartbeat->heartbeatLoop(life); });
}

Clock::duration LoopsTest::stopLoops() {
  auto t0 = Clock::now();
  life.cancel();
  if (workThread.joinable()) {
    // A loop that ends within the grace is joined at once; otherwise its result post is cut first,
    // so the join need not wait for the answer.
    if (workEnded.wait_for(durations.resultGrace) != std::future_status::ready) work->cutResults();
    workThread.join();
  }
  if (beatThread.joinable()) beatThread.join();
  return Clock::now() - t0;
}

std::vector<std::pair<bool, std::string>> LoopsTest::resultsFor(const std::string& id) {
  std::vector<std::pair<bool, std::string>> out;
  boost::json::object all = sim.results();
  const boost::json::value* list = all.if_contains(id);
  if (!list || !list->is_array()) return out;
  for (const auto& r : list->get_array()) {
    const auto& o = r.as_object();
    // An outcome whose "ok" is missing or not a boolean counts as a failure.
    bool ok = o.contains("ok") && o.at("ok").is_bool() && o.at("ok").get_bool();
    std::string error;
    if (const auto* e = o.if_contains("error"); e && e->is_string()) error = e->get_string();
    out.emplace_back(ok, error);
  }
  return out;
}

bool LoopsTest::waitResults(const std::string& id, std::size_t n, std::chrono::milliseconds limit) {
  return eventually([&] { return resultsFor(id).size() >= n; }, limit);
}

bool LoopsTest::waitPolls(std::size_t n, std::chrono::milliseconds limit) {
  // The target is a total, since waitRequests() also returns earlier requests: with 4 polls seen
  // and n = 2 it is 6.
  const std::size_t want = pollCount() + n;
  return sim.waitRequests(kPolls, want, limit).size() >= want;
}

}  // namespace nubo::testing
