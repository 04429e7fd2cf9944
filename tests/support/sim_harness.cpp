/*
 * Runs the simulator as a child process and drives it with blocking libcurl requests. A successful
 * start comes first, because it learns the base URL that the other calls put before their paths.
 * Control calls go through post and get, which report a bad status to complain and still return
 * the body, so a test carries on after a failure. waitRequests makes its own request with a longer
 * limit and turns the JSON answer into Request values.
 */
#include "tests/support/sim_harness.h"

#include <curl/curl.h>

#include <boost/json/parse.hpp>
#include <cstdio>

#include "core/base64.h"
#include "core/json_writer.h"

namespace nubo::testing {

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning a number other than
// size * n would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A value that is no object, an absent key and a non-string member all give "", so callers cannot
// tell them from an empty string.
std::string text(const boost::json::value& v, const char* key) {
  const auto* o = v.if_object();
  if (!o) return "";
  const auto* m = o->if_contains(key);
  if (!m || !m->is_string()) return "";
  return std::string(m->get_string());
}

}  // namespace

// The status stays 0 when the transfer fails or times out, though body may already hold the part
// that arrived.
HttpResult httpCall(const std::string& method, const std::string& url, const std::string& body,
                    std::chrono::milliseconds limit) {
  HttpResult r;
  CURL* h = curl_easy_init();
  if (!h) return r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_slist* headers = nullptr;
  // A POST enters here even without a body, so that it goes out with a length of 0 and the JSON
  // content type.
  if (!body.empty() || method == "POST") {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps this pointer instead of copying the data, so body has to live until the
    // transfer is over. The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list has to outlive the transfer, so it is freed here and not right after being
  // set.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

SimProcess::SimProcess()
    : complain(
          [](const std::string& what) { std::fprintf(stderr, "simulator: %s\n", what.c_str()); }) {}

// Port 0 lets the system pick a free port, so simulators running side by side do not collide; the
// chosen one is read from the child's output.
bool SimProcess::start(int pollWaitMs) {
  if (!child_.start({NUBO_SIM_PATH, "--port", "0", "--poll-wait-ms", std::to_string(pollWaitMs)}))
    return false;
  // The first line names the address once the simulator listens.
  const std::string marker = "escuchando en ";
  std::optional<std::string> line = child_.lineWith(marker, std::chrono::seconds(10));
  if (!line) {
    stop();
    return false;
  }
  url_ = line->substr(line->find(marker) + marker.size());
  return true;
}

void SimProcess::stop() {
  child_.stop();
}

std::string SimProcess::post(const std::string& path, const std::string& body) {
  HttpResult r = httpCall("POST", url_ + path, body);
  // A call that got no reply has status 0 and is reported here too.
  if (r.status < 200 || r.status >= 300) {
    complain("POST " + path + " -> " + std::to_string(r.status) + " " + r.body);
  }
  return r.body;
}

std::string SimProcess::get(const std::string& path) {
  HttpResult r = httpCall("GET", url_ + path);
  if (r.status < 200 || r.status >= 300) {
    complain("GET " + path + " -> " + std::to_string(r.status) + " " + r.body);
  }
  return r.body;
}

void SimProcess::offerPairing(const std::string& token, const std::string& drawerPinJson) {
  JsonWriter w;
  w.beginObject()
      .member("code", "123456")
      .member("org", "Panadería Núñez")
      .member("agent", "Caja 1")
      .member("agent_id", "a1")
      .member("token", token);
  // Inserted as it stands, so it must be valid JSON, such as 0 or null. When empty, the key is
  // left out and the pairing answer carries no drawer pin.
  if (!drawerPinJson.empty()) w.key("drawer_pin").raw(drawerPinJson);
  w.endObject();
  post("/_sim/pair-code", w.str());
}

void SimProcess::queueJob(const std::string& id, const std::string& bytes,
                          const std::string& kind) {
  JsonWriter w;
  w.beginObject()
      .member("id", id)
      .member("kind", kind)
      .member("payload", base64Encode(bytes))
      .endObject();
  post("/_sim/jobs", w.str());
}

void SimProcess::queueRaw(const std::string& jobsJson) {
  post("/_sim/jobs", jobsJson);
}

void SimProcess::fault(const std::string& json) {
  post("/_sim/fault", json);
}

namespace {

// Percent-encodes the text, so that a '?' or '&' inside a path prefix does not split the query it
// is put into.
std::string queryEscape(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

}  // namespace

std::vector<SimProcess::Request> SimProcess::requestsTo(const std::string& pathPrefix) {
  // A count of 0 makes the simulator answer at once with what it has recorded.
  return waitRequests(pathPrefix, 0, std::chrono::milliseconds(0));
}

std::vector<SimProcess::Request> SimProcess::waitRequests(const std::string& pathPrefix,
                                                          std::size_t n,
                                                          std::chrono::milliseconds limit) {
  std::vector<Request> out;
  const std::string path = "/_sim/requests?path=" + queryEscape(pathPrefix) +
                           "&count=" + std::to_string(n) +
                           "&wait_ms=" + std::to_string(limit.count());
  // The client waits ten seconds longer than the simulator, so the simulator's limit ends first
  // and its shorter list still arrives: a limit of 10 s gives up after 20 s.
  HttpResult r = httpCall("GET", url_ + path, "", limit + std::chrono::seconds(10));
  if (r.status != 200) {
    complain("GET " + path + " -> " + std::to_string(r.status) + " " + r.body);
    return out;
  }
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_array()) {
    complain("unreadable /_sim/requests");
    return out;
  }
  for (const auto& item : v.get_array()) {
    Request req{text(item, "method"), text(item, "path"), text(item, "body"), "", {}};
    const auto& o = item.as_object();
    if (const auto* h = o.if_contains("headers")) req.authorization = text(*h, "authorization");
    if (const auto* at = o.if_contains("at_us"); at && at->is_int64()) {
      // Simulator and test read the same monotonic clock of one machine, so this can be compared
      // with the test's own steady_clock times. Without at_us it stays at the clock's epoch.
      req.at = std::chrono::steady_clock::time_point(std::chrono::microseconds(at->get_int64()));
    }
    out.push_back(std::move(req));
  }
  return out;
}

boost::json::object SimProcess::results() {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(get("/_sim/results"), ec);
  if (ec || !v.is_object()) {
    complain("unreadable /_sim/results");
    return {};
  }
  return v.get_object();
}

}  // namespace nubo::testing
