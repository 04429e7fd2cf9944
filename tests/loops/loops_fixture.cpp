#include "tests/loops/loops_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <filesystem>

#include "core/log.h"

namespace nubo::testing {

void LoopsTest::SetUp() {
  char tmpl[] = "/tmp/nubo-loops-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = tmpl;
  printerPath = dir + "/printer.bin";
  logPath = dir + "/agent.log";
  logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  Logger::setFd(logFd);

  sim.complain = [](const std::string& what) { ADD_FAILURE() << "simulator: " << what; };
  ASSERT_TRUE(sim.start(100)) << "simulator did not start";

  app.cfgPath = dir + "/config.json";
  app.serverURL = sim.url();
  app.conn = kConnUnpaired;
  app.cfg.Printer = printerPath;
  app.durations.unpairedWait = 200ms;
  app.durations.backoffStart = 50ms;
  app.durations.backoffDoubleBelow = 400ms;
  app.durations.resultRetryPause = 20ms;
  app.durations.heartbeatPeriod = 10s;
  app.durations.requestLimit = 3s;
}

void LoopsTest::TearDown() {
  stopLoops();
  sim.stop();
  Logger::setFd(-1);
  if (logFd >= 0) close(logFd);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void LoopsTest::pairAs(const std::string& tok) {
  sim.offerPairing(tok);
  Error e = app.pair(life.withTimeout(5s), "123456");
  ASSERT_TRUE(e.ok()) << e.text();
}

void LoopsTest::startWorkLoop() {
  workThread = std::jthread([this] { app.workLoop(life); });
}

void LoopsTest::startHeartbeat() {
  beatThread = std::jthread([this] { app.heartbeatLoop(life); });
}

Clock::duration LoopsTest::stopLoops() {
  auto t0 = Clock::now();
  life.cancel();
  if (workThread.joinable()) workThread.join();
  if (beatThread.joinable()) beatThread.join();
  return Clock::now() - t0;
}

std::string LoopsTest::conn() {
  std::lock_guard lock(app.mu);
  return app.conn;
}

std::string LoopsTest::connErr() {
  std::lock_guard lock(app.mu);
  return app.connErr;
}

std::string LoopsTest::token() {
  std::lock_guard lock(app.mu);
  return app.cfg.Token;
}

std::vector<JobLog> LoopsTest::recent() {
  std::lock_guard lock(app.mu);
  return app.recent;
}

std::vector<std::pair<bool, std::string>> LoopsTest::resultsFor(const std::string& id) {
  std::vector<std::pair<bool, std::string>> out;
  boost::json::object all = sim.results();
  const boost::json::value* list = all.if_contains(id);
  if (!list || !list->is_array()) return out;
  for (const auto& r : list->get_array()) {
    const auto& o = r.as_object();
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
  std::size_t start = pollCount();
  return eventually([&] { return pollCount() >= start + n; }, limit);
}

std::vector<Clock::time_point> LoopsTest::watchArrivals(const std::string& pathPrefix,
                                                        Clock::duration span, std::size_t since) {
  std::vector<Clock::time_point> at;
  std::size_t seen = since;
  auto until = Clock::now() + span;
  while (Clock::now() < until) {
    std::size_t now = sim.requestsTo(pathPrefix).size();
    auto t = Clock::now();
    for (; seen < now; ++seen) at.push_back(t);
    std::this_thread::sleep_for(2ms);
  }
  return at;
}

}  // namespace nubo::testing
