#include "tests/cloud/sim_fixture.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <thread>

#include "core/json_writer.h"

namespace nubo::cloudtest {

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

HttpResult plainRequest(const std::string& method, const std::string& url,
                        const std::string& body) {
  HttpResult r;
  CURL* h = curl_easy_init();
  if (!h) return r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  return r;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void CloudSimTest::SetUp() {
  char tmpl[] = "/tmp/nubo-cloud-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir = tmpl;
  ASSERT_TRUE(sim_.start({NUBO_SIM_PATH, "--port", "0", "--poll-wait-ms", "2000"}));
  auto line = sim_.lineWith("velanu-sim escuchando en ", 10s);
  ASSERT_TRUE(line) << "the simulator did not start";
  simURL = line->substr(line->find("http://"));
  app.serverURL = simURL;
  app.cfgPath = dir + "/config.json";
  app.durations.requestLimit = 5s;
  app.conn = kConnUnpaired;
}

void CloudSimTest::TearDown() {
  sim_.stop();
  std::filesystem::remove_all(dir);
}

std::string CloudSimTest::control(const std::string& method, const std::string& path,
                                  const std::string& body) {
  HttpResult r = plainRequest(method, simURL + path, body);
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
  HttpResult r = plainRequest("POST", simURL + "/api/pos-agent/pair", R"({"code":"999999"})");
  ASSERT_EQ(r.status, 200);
  std::lock_guard lock(app.mu);
  app.cfg.Token = token;
  clearRequests();
}

std::string CloudSimTest::header(const boost::json::value& request, const char* name) {
  const auto& headers = request.at("headers").as_object();
  const boost::json::value* v = headers.if_contains(name);
  return v ? std::string(v->as_string()) : "(none)";
}

}  // namespace nubo::cloudtest
