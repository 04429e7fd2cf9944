// What the server does with hostile or odd clients: garbage, endless headers, huge bodies, many
// idle connections, slow handlers. It refuses or drops them and keeps serving everyone else.
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/panel/panel_fixture.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

class PanelRobustnessTest : public PanelServerTest {
 protected:
  // The server still answers a normal request, quickly.
  void expectServing() {
    auto start = std::chrono::steady_clock::now();
    auto r = callGuarded("GET", "/api/state");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
};

// A gate a test handler waits at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitEntered(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return entered_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool entered_ = false;
};

TEST_F(PanelRobustnessTest, MalformedRequestsAreRefusedOrDropped) {
  struct Case {
    std::string name, bytes;
  };
  const std::vector<Case> cases = {
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) +
                             std::string(500, '\xff') + "\r\n\r\n"},
      {"no version", "GET /\r\n\r\n"},
      {"bad header line", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n"},
      {"bad content length", "POST /api/hide HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n"},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'a') + "\r\n\r\n"},
      {"bad chunk",
       "POST /api/hide HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    conn.send(c.bytes);
    auto r = conn.readReply(false, 2000ms);
    if (r) {
      EXPECT_GE(r->status, 400);
      EXPECT_LT(r->status, 500);
    }
    EXPECT_TRUE(conn.waitClosed(2000ms));
    expectServing();
  }
}

TEST_F(PanelRobustnessTest, HeaderThatNeverEndsIsCutOff) {
  Connection c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < 5s) {
    if (!c.send("X-More: yes\r\n")) {
      closed = true;
      break;
    }
    if (c.waitClosed(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  // The limit is 1 s here; the trickle does not extend it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  expectServing();
}

TEST_F(PanelRobustnessTest, ThousandIdleConnectionsDoNotStopService) {
  std::vector<Connection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(port_);
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  for (int i = 0; i < 1000; i += 2) idle[i].send("GET / HTTP/1.1\r\n");  // half a header
  expectServing();
}

TEST_F(PanelRobustnessTest, HugeBodyIsAnsweredNormallyAndTheConnectionGoesOn) {
  Connection c(port_);
  std::string body(10 * 1024 * 1024, 'x');
  std::thread sender(
      [&] { c.send(rawRequest("POST", "/api/hide", host(), {tokenHeader()}, body)); });
  auto r = c.readReply(false, 10000ms);
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  ASSERT_TRUE(c.send(rawRequest("GET", "/api/state", host(), {tokenHeader()})));
  auto next = c.readReply();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->status, 200);
}

TEST_F(PanelRobustnessTest, ExpectContinueGetsTheGoAhead) {
  Connection c(port_);
  ASSERT_TRUE(c.send("POST /api/hide HTTP/1.1\r\nHost: " + host() + "\r\n" + tokenHeader() +
                     "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
  auto go = c.readReply(true, 2000ms);
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c.send("{}"));
  auto r = c.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(PanelRobustnessTest, BlockingHandlerDoesNotStallOthers) {
  Gate gate;
  app().setUIHooks([&gate] { gate.wait(); }, nullptr);
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = call("POST", "/internal/show", {"X-Nubo-IPC: " + app().ipcSecret()});
      if (r && r->status == 204) ++answered;
    });
  }
  ASSERT_TRUE(gate.waitEntered(2000ms));
  expectServing();
  auto page = call("GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(answered.load(), 0);
  gate.open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 3);
}

TEST_F(PanelRobustnessTest, ShutdownWithOnlyIdleConnectionsIsImmediate) {
  std::vector<Connection> idle;
  for (int i = 0; i < 20; ++i) idle.emplace_back(port_);
  ASSERT_TRUE(callGuarded("GET", "/api/state").has_value());
  auto start = std::chrono::steady_clock::now();
  server_->shutdown(2000ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  for (auto& c : idle) EXPECT_TRUE(c.waitClosed(500ms));
  EXPECT_FALSE(Connection(port_).connected());  // no longer listening
}

TEST_F(PanelRobustnessTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  long open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                            std::filesystem::directory_iterator());
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 30);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    // Each connection costs a descriptor here and one in the server: the server runs out.
    std::vector<Connection> hog;
    for (int i = 0; i < 25; ++i) hog.emplace_back(port_);
    std::this_thread::sleep_for(100ms);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Once descriptors are free again the server accepts and answers as before.
  expectServing();
}

TEST_F(PanelRobustnessTest, ClientThatOnlyStopsSendingStillGetsItsAnswer) {
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"inline route", "GET", "/api/state", {tokenHeader()}, 200},
      {"blocking route", "POST", "/internal/show", {"X-Nubo-IPC: " + app().ipcSecret()}, 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(rawRequest(c.method, c.target, host(), c.headers)));
    conn.shutdownSend();
    auto r = conn.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(conn.waitClosed(1000ms));
  }
}

}  // namespace
}  // namespace nubo::testing
