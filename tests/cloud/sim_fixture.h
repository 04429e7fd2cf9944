// Tests of the service link against the simulated service, run as a child process.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/app.h"
#include "tests/support/agent_parts.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_harness.h"
#include "tests/support/temp_dir.h"

namespace nubo::cloudtest {
using test::ChildProcess;
using test::runProgram;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::eventually;
using testing::HttpResult;

class CloudSimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // (Re)makes the agent from settings with cfg as its record at start-up.
  void makeAgent(Config cfg = {});
  App& app() { return parts->app; }
  CloudLink& cloud() { return parts->cloud; }

  // A control call to the simulator; fails the test unless it answers 2xx.
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body = "");
  void fault(const std::string& json) { control("POST", "/_sim/fault", json); }
  // Every request the simulator received since the last clearRequests, oldest first.
  boost::json::array requests();
  void clearRequests() { control("POST", "/_sim/clear-requests", "{}"); }
  // Pairs at the simulator as token and keeps it in the configuration, as a paired agent would.
  void holdToken(const std::string& token);
  // The value of a header of a recorded request; "(none)" when it was not sent.
  static std::string header(const boost::json::value& request, const char* name);

  int simPollWaitMs = 2000;  // the simulator's longest hold of a job poll; read by SetUp
  test::TempDir tmp_;
  std::string dir;  // tmp_'s folder, holds config.json
  std::string simURL;
  AppSettings settings;  // read by makeAgent
  std::unique_ptr<test::AgentParts> parts;

 private:
  testing::SimProcess sim_;
};

}  // namespace nubo::cloudtest
