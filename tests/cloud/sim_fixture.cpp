/*
 * Gives each test its own simulator process and an agent pointed at it. SetUp starts the simulator
 * first, because its address goes into the settings from which makeAgent builds the agent. Tests
 * then steer the simulator through control, which the other helpers build on, and read back what
 * it recorded.
 */
#include "tests/cloud/sim_fixture.h"

#include <boost/json/parse.hpp>

#include "core/json_writer.h"

namespace nubo::cloudtest {

void CloudSimTest::SetUp() {
  dir = tmp_.path();
  ASSERT_TRUE(sim_.start(simPollWaitMs)) << "the simulator did not start";
  simURL = sim_.url();
  settings.serverURL = simURL;
  settings.cfgPath = dir + "/config.json";
  settings.durations.requestLimit = 5s;
  makeAgent();
}

void CloudSimTest::TearDown() {
  // The agent goes first, while the simulator it may be talking to still runs.
  parts.reset();
  sim_.stop();
}

void CloudSimTest::makeAgent(Config cfg) {
  // Without this the new agent would be built while the old one still existed, both on the same
  // config path.
  parts.reset();
  parts = std::make_unique<test::AgentParts>(settings, std::move(cfg));
}

std::string CloudSimTest::control(const std::string& method, const std::string& path,
                                  const std::string& body) {
  HttpResult r = testing::httpCall(method, simURL + path, body);
  EXPECT_TRUE(r.status >= 200 && r.status < 300) << method << " " << path << ": " << r.status;
  return r.body;
}

boost::json::array CloudSimTest::requests() {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(control("GET", "/_sim/requests"), ec);
  EXPECT_FALSE(ec);
  return v.is_array() ? v.get_array() : boost::json::array();
}

void CloudSimTest::holdToken(const std::string& token) {
  JsonWriter w;
  w.beginObject().member("code", "999999").member("token", token).endObject();
  control("POST", "/_sim/pair-code", w.str());
  // Sent directly, not through the agent, so only the simulator learns the token here; the agent
  // gets it below.
  HttpResult r = testing::httpCall("POST", simURL + "/api/pos-agent/pair", R"({"code":"999999"})");
  ASSERT_EQ(r.status, 200);
  app().updateConfig([&](Config& c) { c.Token = token; });
  clearRequests();
}

std::string CloudSimTest::header(const boost::json::value& request, const char* name) {
  const auto& headers = request.at("headers").as_object();
  const boost::json::value* v = headers.if_contains(name);
  return v ? std::string(v->as_string()) : "(none)";
}

}  // namespace nubo::cloudtest
