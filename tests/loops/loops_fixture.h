// Common set-up of the loop tests: a simulated service, an App pointed at it with its waits cut
// to a fraction of real time, a printer that is a plain file and a log file to read back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "tests/support/sim_harness.h"

namespace nubo::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LoopsTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Makes the simulator accept code 123456 for token and pairs through App::pair.
  void pairAs(const std::string& token = "tok");
  void startWorkLoop();
  void startHeartbeat();
  // Cancels the agent-lifetime context and joins both loops; returns how long that took.
  Clock::duration stopLoops();

  std::string printed() { return readWhole(printerPath); }
  std::string logText() { return readWhole(logPath); }
  std::string conn();
  std::string connErr();
  std::string token();
  std::vector<JobLog> recent();
  // Outcomes the simulator recorded for a job, as {ok, error} pairs.
  std::vector<std::pair<bool, std::string>> resultsFor(const std::string& id);
  // Waits until the simulator has recorded n outcomes for the job.
  bool waitResults(const std::string& id, std::size_t n = 1, std::chrono::milliseconds limit = 3s);
  std::size_t pollCount() { return sim.requestsTo("/api/pos-agent/jobs?").size(); }
  // Waits until n more polls than now have reached the simulator.
  bool waitPolls(std::size_t n, std::chrono::milliseconds limit = 3s);
  // Arrival times of requests under pathPrefix, watched for the given time, counting from the
  // since-th such request (those already there are stamped with the watch's start).
  std::vector<Clock::time_point> watchArrivals(const std::string& pathPrefix, Clock::duration span,
                                               std::size_t since);

  SimProcess sim;
  App app;
  Context life = Context::background().withCancel();
  std::string dir, printerPath, logPath;
  int logFd = -1;
  std::jthread workThread, beatThread;
};

}  // namespace nubo::testing
