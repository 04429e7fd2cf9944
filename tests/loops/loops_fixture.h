// Common set-up of the loop tests: a simulated service, an agent pointed at it with its waits cut
// to a fraction of real time, a printer that is a plain file and a log file to read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/heartbeat.h"
#include "cloud/work_loop.h"
#include "core/app.h"
#include "core/clock.h"
#include "tests/support/agent_parts.h"
#include "tests/support/sim_harness.h"
#include "tests/support/temp_dir.h"

namespace nubo::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoopsTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // (Re)makes the agent from durations and cfg, unpaired unless cfg holds a token. Only while
  // no loop runs.
  void makeAgent(Config cfg);
  void makeAgent();  // with the printer file chosen and nothing else

  App& app() { return parts->app; }
  // Makes the simulator accept code 123456 for token and pairs through pair().
  void pairAs(const std::string& token = "tok");
  void startWorkLoop();
  void startHeartbeat();
  // The agent's quit: cancels life, gives a result post in flight durations.resultGrace, then
  // cuts it, and joins both loops; returns how long that took.
  Clock::duration stopLoops();

  std::string printed() { return test::readWholeFile(printerPath); }
  std::string logText() { return test::readWholeFile(logPath); }
  std::string conn() { return app().connection().word; }
  std::string connErr() { return app().connection().message; }
  std::string token() { return app().token(); }
  std::vector<JobLog> recent() { return app().recent(); }
  // Outcomes the simulator recorded for a job, as {ok, error} pairs.
  std::vector<std::pair<bool, std::string>> resultsFor(const std::string& id);
  // Waits until the simulator has recorded n outcomes for the job.
  bool waitResults(const std::string& id, std::size_t n = 1,
                   std::chrono::milliseconds limit = kWaitLimit);
  std::size_t pollCount() { return sim.requestsTo(kPolls).size(); }
  // Waits until n more polls than now have reached the simulator.
  bool waitPolls(std::size_t n, std::chrono::milliseconds limit = kWaitLimit);

  // Job polls, as the simulator records their paths.
  static constexpr const char* kPolls = "/api/pos-agent/jobs?";
  // How long a test waits for something it expects: only a guard against a test that would
  // otherwise hang, far beyond what it takes on a busy machine.
  static constexpr std::chrono::milliseconds kWaitLimit{10'000};

  SimProcess sim;
  Durations durations;  // read by makeAgent
  std::unique_ptr<test::AgentParts> parts;
  SystemClock clock;
  std::unique_ptr<WorkLoop> work;  // made by startWorkLoop, kept after the stop
  std::unique_ptr<Heartbeat> heartbeat;
  Context life = Context::background().withCancel();
  test::TempDir tmp;
  std::string dir, printerPath, logPath;  // dir is tmp's folder
  int logFd = -1;
  std::future<void> workEnded;
  std::jthread workThread, beatThread;
};

}  // namespace nubo::testing
