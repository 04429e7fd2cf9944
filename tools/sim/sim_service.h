// What the simulated service answers, apart from the sockets: pairing, the job queue behind the
// long poll, the records of everything received, and the faults it has been told to show.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nubo::sim {

struct SimRequest {
  std::string method;
  std::string target;                                        // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  int conn = 0;  // serial number of the connection it came on
  // When it arrived, set by SimService::handle: the machine's monotonic clock, which
  // std::chrono::steady_clock reads in every process, so a test can set it beside its own times.
  std::chrono::steady_clock::time_point at;
};

struct SimAnswer {
  enum class Kind {
    Reply,  // a whole reply
    Drop,   // close the connection without a word
    Drip,   // the reply, its body one byte per interval
    Cut,    // headers promising more body than is sent, then close
  };
  Kind kind = Kind::Reply;
  int status = 200;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones (Location)
  std::string body;
  std::chrono::milliseconds interval{0};  // Drip only
};

class SimService {
 public:
  // resend: every poll answer carries again every job handed out before, or only the resendLast
  // handed out most recently when that is not 0 (see main.cpp).
  explicit SimService(std::chrono::milliseconds pollWaitCap, bool resend = false,
                      std::size_t resendLast = 0);

  // Answers one request. May block: a held job poll, a slow fault. clientAlive tells whether the
  // client is still connected; a poll whose client has gone hands out no jobs.
  SimAnswer handle(const SimRequest& request, const std::function<bool()>& clientAlive);

 private:
  struct Fault {
    std::string path;  // prefix of the request path
    std::string mode;  // status, drop, slow, hold, oversize, drip, redirect, cut
    int status = 0;    // 0: the mode's own
    std::string body;
    std::string contentType;
    int64_t count = 1;  // -1: until reset
    std::chrono::milliseconds delay{0};
  };

  SimAnswer control(const std::string& path, const SimRequest& request);
  SimAnswer service(const std::string& path, const std::string& query, const SimRequest& request,
                    const std::function<bool()>& clientAlive);
  SimAnswer applyFault(const Fault& fault, const std::string& path, const std::string& query,
                       const SimRequest& request, const std::function<bool()>& clientAlive);
  SimAnswer pollJobs(const std::string& query, const std::function<bool()>& clientAlive);
  bool authorized(const SimRequest& request);

  const std::chrono::milliseconds pollWaitCap_;

  // The requests recorded whose target starts with prefix.
  std::size_t countRecorded(const std::string& prefix);  // REQUIRES: mu_ is held

  std::mutex mu_;  // guards everything below
  std::condition_variable jobsQueued_;
  std::condition_variable recorded_;  // a request was recorded
  std::condition_variable released_;  // releases_ moved on
  uint64_t releases_ = 0;             // how many times held requests were let go
  struct PairOffer {
    std::string code = "123456";
    std::string org = "Panadería Núñez";
    std::string agent = "Caja 1";
    std::string agentID = "a1";
    std::string token;             // empty: a fresh one per pairing
    boost::json::value drawerPin;  // null: left out of the reply
  } offer_;
  int tokensMinted_ = 0;
  std::set<std::string> validTokens_;
  std::string currentToken_;
  std::deque<boost::json::value> jobs_;
  bool resend_;
  const std::size_t resendLast_;               // 0: every job handed out
  std::vector<boost::json::value> handedOut_;  // every job answered so far, in order
  boost::json::value pollDrawerPin_;           // null: not sent
  std::vector<SimRequest> requests_;
  std::map<std::string, std::vector<std::pair<boost::json::value, boost::json::value>>> results_;
  std::vector<boost::json::value> statusReports_;
  std::vector<boost::json::value> drawerLogs_;  // the events, one after another
  std::vector<boost::json::value> drawerPins_;
  std::vector<Fault> faults_;
};

}  // namespace nubo::sim
