// The service link (CloudLink::call) against the simulated service: what goes out, what each kind
// of answer becomes, and that nothing waits longer than it may.
#include <fcntl.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "cloud/cloud_client.h"
#include "cloud/pairing.h"
#include "tests/cloud/sim_fixture.h"

namespace nubo::cloudtest {
namespace {

class CallTest : public CloudSimTest {
 protected:
  Error post(const std::string& body,
             const std::function<Error(std::string_view)>& decode = nullptr) {
    return cloud().call(Context::background(), "POST", "/api/pos-agent/status", &body, decode);
  }
  // Decodes into a pairing reply, which has text, integer and nested members.
  std::function<Error(std::string_view)> intoPairReply() {
    return [this](std::string_view body) { return decodePairReply(body, decoded); };
  }
  PairReply decoded;
};

TEST_F(CallTest, RequestsCarryTheirHeadersAndNothingElse) {
  struct Case {
    const char* name;
    const char* baseSuffix;
    const char* token;
    const char* method;
    const char* path;
    const char* body;  // nullptr: none
  } cases[] = {
      {"poll while unpaired", "", "", "GET", "/api/pos-agent/jobs?wait=15", nullptr},
      {"poll, base ending in /", "/", "tok", "GET", "/api/pos-agent/jobs?wait=15", nullptr},
      {"report, base ending in //", "//", "tok", "POST", "/api/pos-agent/status",
       R"({"printer_name":"a\u003cb","printer_ok":true})"},
      {"pairing while unpaired", "/", "", "POST", "/api/pos-agent/pair", R"({"code":"000000"})"},
  };
  holdToken("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.serverURL = simURL + c.baseSuffix;
    Config cfg;
    cfg.Token = c.token;
    makeAgent(cfg);
    clearRequests();
    std::string body = c.body ? c.body : "";
    cloud().call(Context::background(), c.method, c.path, c.body ? &body : nullptr);

    boost::json::array seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    const boost::json::value& r = seen[0];
    EXPECT_EQ(r.at("method").as_string(), c.method);
    EXPECT_EQ(r.at("path").as_string(), c.path);
    EXPECT_EQ(r.at("body").as_string(), body);
    EXPECT_EQ(header(r, "user-agent"), "VelanuNubo/0.1.1");
    EXPECT_EQ(header(r, "authorization"), *c.token ? "Bearer " + std::string(c.token) : "(none)");
    EXPECT_EQ(header(r, "content-type"), c.body ? "application/json" : "(none)");
    EXPECT_EQ(header(r, "content-length"),
              c.body ? std::to_string(body.size()) : std::string("(none)"));
    for (const char* absent : {"accept", "expect", "cookie", "accept-encoding"}) {
      EXPECT_EQ(header(r, absent), "(none)") << absent;
    }
  }
}

TEST_F(CallTest, RefusedTokens) {
  // Unpaired, the service's 401 is an ordinary failure with its own text, or the status.
  Error err = cloud().call(Context::background(), "GET", "/api/pos-agent/jobs?wait=15", nullptr);
  EXPECT_EQ(err.text(), "no autorizado");
  EXPECT_NE(err.kind(), ErrorKind::Unpaired);
  fault(R"({"path":"/api/pos-agent/pair","mode":"status","status":401})");
  std::string code = R"({"code":"123456"})";
  err = cloud().call(Context::background(), "POST", "/api/pos-agent/pair", &code);
  EXPECT_EQ(err.text(), "Velanu respondió 401");
  EXPECT_NE(err.kind(), ErrorKind::Unpaired);

  // Paired, a 401 means the service dropped us, whatever its body says.
  holdToken("tok");
  EXPECT_FALSE(post("{}"));
  control("POST", "/_sim/revoke", "{}");
  err = post("{}");
  EXPECT_EQ(err.kind(), ErrorKind::Unpaired);
  EXPECT_EQ(err.text(), "desvinculado");
}

TEST_F(CallTest, FailingAnswers) {
  struct Case {
    const char* name;
    const char* fault;
    const char* want;
  } cases[] = {
      {"502 with an HTML page",
       R"("mode":"status","status":502,"body":"<html><h1>502</h1></html>","content_type":"text/html")",
       "Velanu respondió 502"},
      {"the service's own text",
       R"("mode":"status","status":500,"body":"{\"error\":\"Base caída\"}")", "Base caída"},
      {"error a number", R"("mode":"status","status":500,"body":"{\"error\":7}")",
       "Velanu respondió 500"},
      {"error an object", R"("mode":"status","status":500,"body":"{\"error\":{\"a\":1}}")",
       "Velanu respondió 500"},
      {"error null", R"("mode":"status","status":503,"body":"{\"error\":null}")",
       "Velanu respondió 503"},
      {"error empty", R"("mode":"status","status":400,"body":"{\"error\":\"\"}")",
       "Velanu respondió 400"},
      {"no body", R"("mode":"status","status":404)", "Velanu respondió 404"},
      {"body cut short", R"("mode":"cut","status":500,"body":"{\"error\":\"a med")",
       "Velanu respondió 500"},
      {"body dripping in slowly",
       R"("mode":"drip","status":503,"body":"{\"error\":\"lento\"}",)"
       R"("delay_ms":10)",
       "lento"},
  };
  holdToken("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault(std::string(R"({"path":"/api/pos-agent/status",)") + c.fault + "}");
    Error err = post("{}", intoPairReply());
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(err.kind(), ErrorKind::Plain);
  }
}

TEST_F(CallTest, SuccessfulAnswers) {
  struct Case {
    const char* name;
    const char* fault;
    const char* decodeError;  // "" for success, "*" for any failure
  } cases[] = {
      {"empty body", R"("mode":"status","status":200)", "*"},
      {"not JSON", R"("mode":"status","status":200,"body":"<html>ok</html>")", "*"},
      {"wrong shape", R"("mode":"status","status":200,"body":"{\"token\":5}")",
       "no se puede leer number como texto en el campo token"},
      {"body past 8 MiB", R"("mode":"oversize")", "*"},
      {"body cut short", R"("mode":"cut","body":"{\"token\":\"t\",\"agent\":{")", "*"},
      {"extra keys",
       R"("mode":"status","status":201,"body":"{\"token\":\"t\",\"agent\":{\"id\":\"a\",)"
       R"(\"drawer_pin\":1,\"x\":[1]},\"org\":{\"name\":\"O\"},\"plan\":\"pro\"}")",
       ""},
  };
  holdToken("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = std::string(R"({"path":"/api/pos-agent/status","count":2,)") + c.fault + "}";
    fault(f);
    // The content is not used: any success status is success.
    Error unused = post("{}");
    EXPECT_FALSE(unused) << unused.text();
    decoded = PairReply{};
    Error err = post("{}", intoPairReply());
    if (std::string_view(c.decodeError) == "*") {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.text().empty());
    } else {
      EXPECT_EQ(err.text(), c.decodeError);
    }
    control("POST", "/_sim/reset", "{}");
  }
  EXPECT_EQ(decoded.Token, "t");
  EXPECT_EQ(decoded.Agent.ID, "a");
  EXPECT_EQ(decoded.Agent.DrawerPin, 1);
  EXPECT_EQ(decoded.Org.Name, "O");
}

// Each fault would hold the request far longer than the guard below (a minute, or without end):
// only the request limit can end it within the guard, which is no measure of how close to the
// limit that happens.
TEST_F(CallTest, NothingOutlastsTheRequestLimit) {
  settings.durations.requestLimit = 800ms;
  makeAgent();
  struct Case {
    const char* name;
    const char* fault;
  } cases[] = {
      {"no answer", R"("mode":"hold")"},
      {"answer dripping past the limit", R"("mode":"drip","status":200,)"
                                         R"("body":"{\"token\":\"abcdefghijklmnopqrstuvwxyz\"}",)"
                                         R"("delay_ms":2000)"},
      {"redirect loop", R"("mode":"redirect","count":-1)"},
      // libcurl sends a request again, once, when a reused connection closes without a word.
      {"dropped connection", R"("mode":"drop","count":2)"},
  };
  holdToken("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fault(std::string(R"({"path":"/api/pos-agent/status",)") + c.fault + "}");
    auto t0 = Clock::now();
    Error err = post("{}", intoPairReply());
    auto took = Clock::now() - t0;
    EXPECT_TRUE(err);
    EXPECT_FALSE(err.text().empty());
    EXPECT_EQ(err.kind(), ErrorKind::Plain) << err.text();
    EXPECT_LT(took, 20s) << err.text();
    std::printf("  %s: %s (%lld ms)\n", c.name, err.text().c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    control("POST", "/_sim/reset", "{}");
  }
}

// The simulator holds the request for a minute and the request limit is longer still: only the
// cancellation can end it within the guard below. How soon it does is printed, not judged, since a
// busy machine can delay any thread by a fraction of a second.
TEST_F(CallTest, CancellingCutsARequestShort) {
  settings.durations.requestLimit = 10min;
  makeAgent();
  holdToken("tok");
  fault(R"({"path":"/api/pos-agent/status","mode":"hold","count":-1})");
  std::chrono::microseconds worst{0};
  for (int round = 0; round < 5; ++round) {
    clearRequests();
    Context ctx = Context::background().withCancel();
    Error err;
    Clock::time_point returned;
    std::thread caller([&] {
      std::string body = "{}";
      err = cloud().call(ctx, "POST", "/api/pos-agent/status", &body);
      returned = Clock::now();
    });
    ASSERT_TRUE(eventually([&] { return !requests().empty(); }));
    auto cancelled = Clock::now();
    ctx.cancel();
    caller.join();
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelled);
    worst = std::max(worst, took);
    EXPECT_EQ(err.kind(), ErrorKind::Cancelled);
    EXPECT_EQ(err.text(), kCancelledText);
    EXPECT_LT(took, 20s);
  }
  std::printf("  slowest return after cancel: %lld us\n", static_cast<long long>(worst.count()));
}

// The deadline never ends a request early; that it ends it is in the error's kind (the request
// limit would give another).
TEST_F(CallTest, TheCallersDeadlineEndsTheRequest) {
  holdToken("tok");
  fault(R"({"path":"/api/pos-agent/status","mode":"hold"})");
  auto t0 = Clock::now();
  std::string body = "{}";
  Error err = cloud().call(Context::background().withTimeout(300ms), "POST",
                           "/api/pos-agent/status", &body);
  auto took = Clock::now() - t0;
  EXPECT_EQ(err.kind(), ErrorKind::DeadlineExceeded);
  EXPECT_EQ(err.text(), kDeadlineText);
  EXPECT_GE(took, 300ms);
}

TEST_F(CallTest, ConnectionsAreReused) {
  holdToken("tok");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(post("{}"));
  boost::json::array seen = requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].at("conn"), seen[1].at("conn"));
  EXPECT_EQ(seen[1].at("conn"), seen[2].at("conn"));
}

// A held job poll does not hold up the other tasks' requests, and wakes when a job comes: the
// other requests are all answered while the poll is still held, and the poll answers with the
// job, which it would not if it had waited its whole 15 s.
class LongPollTest : public CallTest {
 protected:
  void SetUp() override {
    simPollWaitMs = 60'000;
    CallTest::SetUp();
    settings.durations.requestLimit = 10min;
    makeAgent();
  }
};

TEST_F(LongPollTest, SeveralTasksAtOnce) {
  holdToken("tok");
  std::string polled;
  Error pollErr;
  std::atomic<bool> pollReturned = false;
  std::thread poller([&] {
    pollErr = cloud().call(Context::background(), "GET", "/api/pos-agent/jobs?wait=15", nullptr,
                           [&](std::string_view body) {
                             polled = std::string(body);
                             return Error();
                           });
    pollReturned = true;
  });
  ASSERT_TRUE(eventually([&] { return !requests().empty(); }));
  std::vector<std::thread> reporters;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 4; ++i) {
    reporters.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (post("{}")) ++failures;
      }
    });
  }
  for (auto& t : reporters) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(pollReturned);

  control("POST", "/_sim/jobs", R"({"id":"j1","kind":"ticket","payload":"SG9sYQo="})");
  poller.join();
  EXPECT_FALSE(pollErr);
  EXPECT_EQ(polled, R"({"jobs":[{"id":"j1","kind":"ticket","payload":"SG9sYQo="}]})");
}

std::set<int> descriptorsWithoutCloseOnExec() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
  }
  return fds;
}

// Requests in flight hold a connection and a wake-up pair each; none may reach a program that
// the agent starts.
TEST_F(CallTest, DescriptorsAreCloseOnExec) {
  holdToken("tok");
  std::set<int> before = descriptorsWithoutCloseOnExec();
  fault(R"({"path":"/api/pos-agent/status","mode":"hold","count":-1})");
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { EXPECT_FALSE(post("{}")); });
  const bool allThere = eventually([&] { return requests().size() == 6; });
  std::set<int> during = descriptorsWithoutCloseOnExec();
  control("POST", "/_sim/release", "{}");
  for (auto& t : callers) t.join();
  ASSERT_TRUE(allThere);
  for (int fd : during) {
    EXPECT_TRUE(before.count(fd)) << "descriptor " << fd << " lacks close-on-exec";
  }
}

}  // namespace
}  // namespace nubo::cloudtest
