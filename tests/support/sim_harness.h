// The simulated service as a child process, and plain HTTP calls to its control endpoints.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

namespace nubo::testing {

struct HttpResult {
  long status = 0;  // 0 when no reply came
  std::string body;
};

// One request with libcurl; body empty means none. Gives up after limit.
HttpResult httpCall(const std::string& method, const std::string& url, const std::string& body = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

class SimProcess {
 public:
  SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  ~SimProcess() { stop(); }

  // Starts the simulator on a free port; pollWaitMs caps how long it holds a job poll.
  bool start(int pollWaitMs);
  void stop();

  const std::string& url() const { return url_; }

  // Told about every control call that went wrong; prints to standard error unless replaced.
  std::function<void(const std::string&)> complain;

  // A control call; fails the current test when the simulator does not answer 2xx.
  std::string post(const std::string& path, const std::string& body);
  std::string get(const std::string& path);

  // Pair code "123456" pairing as the given token.
  void offerPairing(const std::string& token, const std::string& drawerPinJson = "");
  void queueJob(const std::string& id, const std::string& bytes,
                const std::string& kind = "ticket");
  void queueRaw(const std::string& jobsJson);  // {"jobs":[...]} as given
  void fault(const std::string& json);
  void reset() { post("/_sim/reset", "{}"); }
  void revoke() { post("/_sim/revoke", "{}"); }
  // Lets every request held by a "hold" fault go on.
  void release() { post("/_sim/release", "{}"); }

  // Every request received, oldest first.
  struct Request {
    std::string method;
    std::string path;
    std::string body;
    std::string authorization;
    std::chrono::steady_clock::time_point at;  // its arrival, stamped by the simulator
  };
  std::vector<Request> requests() { return requestsTo(""); }
  std::vector<Request> requestsTo(const std::string& pathPrefix);
  // Waits until at least n requests under pathPrefix have arrived (in all, not from now), or the
  // limit has passed, and returns them all: the simulator holds the answer until then.
  std::vector<Request> waitRequests(const std::string& pathPrefix, std::size_t n,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Job id -> outcomes in arrival order: {ok, error}.
  boost::json::object results();

 private:
  test::ChildProcess child_;
  std::string url_;
};

using test::eventually;

}  // namespace nubo::testing
