// What the server does with hostile or odd clients: garbage, endless headers, huge bodies, many
// idle connections, slow handlers. It refuses or drops them and keeps serving everyone else.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/panel/panel_fixture.h"
#include "tests/support/forked_child.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

class PanelRobustnessTest : public PanelServerTest {
 protected:
  // The server still answers a normal request. The reply's wait is a guard: what could hold the
  // server up in these tests would hold it far longer.
  void expectServing() {
    auto r = callGuarded("GET", "/api/state");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  // How long a test waits for what it expects of the server: a guard only.
  static constexpr std::chrono::milliseconds kGuard{10'000};
};

// Idle connections wait for their header for a minute here.
class PanelPatientServerTest : public PanelRobustnessTest {
 protected:
  void adjust(AppSettings& settings) override { settings.durations.headerReadLimit = 60s; }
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
    auto r = conn.readReply(false, kGuard);
    if (r) {
      EXPECT_GE(r->status, 400);
      EXPECT_LT(r->status, 500);
    }
    EXPECT_TRUE(conn.waitClosed(kGuard));
    expectServing();
  }
}

// The limit is 1 s here; a trickle that extended it would keep the connection open for as long
// as the test sends, past the guard.
TEST_F(PanelRobustnessTest, HeaderThatNeverEndsIsCutOff) {
  const auto start = std::chrono::steady_clock::now();
  Connection c(port_);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n"));
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < kGuard) {
    if (!c.send("X-More: yes\r\n") || c.waitClosed(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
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

// A body of 10 MiB takes a while to send and read on a loaded machine (under a sanitizer most of
// all): the limit on reading it is a minute here, so what is tested is its size, not its speed.
class PanelHugeBodyTest : public PanelRobustnessTest {
 protected:
  void adjust(AppSettings& settings) override { settings.durations.bodyReadLimit = 60s; }
};

TEST_F(PanelHugeBodyTest, HugeBodyIsAnsweredNormallyAndTheConnectionGoesOn) {
  Connection c(port_);
  std::string body(10 * 1024 * 1024, 'x');
  std::thread sender(
      [&] { c.send(rawRequest("POST", "/api/hide", host(), {tokenHeader()}, body)); });
  auto r = c.readReply(false, 60s);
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
  auto go = c.readReply(true, kGuard);
  ASSERT_TRUE(go.has_value());
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c.send("{}"));
  auto r = c.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(PanelRobustnessTest, BlockingHandlerDoesNotStallOthers) {
  Gate gate;
  app().setShowUIHook([&gate] { gate.wait(); });
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = call("POST", "/internal/show", {"X-Nubo-IPC: " + app().ipcSecret()});
      if (r && r->status == 204) ++answered;
    });
  }
  ASSERT_TRUE(gate.waitEntered(kGuard));
  expectServing();
  auto page = call("GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(answered.load(), 0);
  gate.open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 3);
}

// Given a minute, a shutdown that waited for idle connections would outlast the guard; the idle
// ones wait a minute for their header too.
TEST_F(PanelPatientServerTest, ShutdownWithOnlyIdleConnectionsIsImmediate) {
  std::vector<Connection> idle;
  for (int i = 0; i < 20; ++i) idle.emplace_back(port_);
  ASSERT_TRUE(callGuarded("GET", "/api/state").has_value());
  auto start = std::chrono::steady_clock::now();
  server_->shutdown(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kGuard);
  for (auto& c : idle) EXPECT_TRUE(c.waitClosed(kGuard));
  EXPECT_FALSE(Connection(port_).connected());  // no longer listening
}

TEST_F(PanelRobustnessTest, RunningOutOfDescriptorsPausesAcceptingOnly) {
#if defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers this test measures the sanitizer, not the server: UBSan's vptr check
  // probes memory through a pipe, pipe2 fails with EMFILE once every descriptor is taken (seen
  // with strace right after the server's accept4 gets EMFILE), and the check then reports a
  // type mismatch in Boost's static error category that is not there.
  GTEST_SKIP() << "the sanitizer itself needs descriptors this test takes away";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  long open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                            std::filesystem::directory_iterator());
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(open + 30);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  {
    // Each connection costs a descriptor here and one in the server: the server runs out. Once no
    // client waits in the listening queue, it has dealt with each, out of descriptors or not.
    std::vector<Connection> hog;
    for (int i = 0; i < 25; ++i) hog.emplace_back(port_);
    EXPECT_TRUE(eventually([&] { return waitingToBeAccepted() == 0; }, kGuard));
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
    EXPECT_TRUE(conn.waitClosed(kGuard));
  }
}

// A request refused on its header is answered at once and its connection closed, without
// waiting for a body that may never come; the client still reads the whole answer.
TEST_F(PanelRobustnessTest, RefusalsAreAnsweredWithoutWaitingForTheBody) {
  const std::string secretHeader = "X-Nubo-IPC: " + app().ipcSecret();
  struct Case {
    std::string name, method, target, host;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/api/drawer", host(), {}, 403, "token no válido"},
      {"foreign host", "POST", "/api/pair", "evil.com", {tokenHeader()}, 403, "host no permitido"},
      {"foreign origin",
       "POST",
       "/api/printer",
       host(),
       {tokenHeader(), "Origin: http://evil.com"},
       403,
       "origen no permitido"},
      {"page for a foreign host", "GET", "/", "evil.com", {}, 403, "host no permitido"},
      {"stream without its token", "GET", "/api/events", host(), {}, 403, "token no válido"},
      {"hand-over without the secret", "POST", "/internal/show", host(), {}, 403, "no"},
      {"hand-over for a foreign host",
       "POST",
       "/internal/show",
       "evil.com",
       {secretHeader},
       403,
       "no"},
      {"unknown path", "POST", "/api/nothing", host(), {tokenHeader()}, 404, "no encontrado"},
      {"wrong method", "PUT", "/api/state", host(), {tokenHeader()}, 405, "método no permitido"},
  };
  for (bool chunked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (chunked ? " (chunked)" : ""));
      std::vector<std::string> headers = c.headers;
      headers.push_back(chunked ? "Transfer-Encoding: chunked" : "Content-Length: 100000000");
      std::string request = rawRequest(c.method, c.target, c.host, headers);
      request += chunked ? "100000\r\nfirst bytes" : "first bytes";
      Connection conn(port_);
      ASSERT_TRUE(conn.send(request));
      auto r = conn.readReply(false, kGuard);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->body, c.message + "\n");
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(conn.waitClosed(kGuard));
    }
  }
  expectServing();
}

TEST_F(PanelRobustnessTest, HugeBodyOfARefusedRequestIsNotRead) {
  constexpr std::size_t kAnnounced = 512u << 20;
  Connection c(port_);
  ASSERT_TRUE(
      c.send(rawRequest("POST", "/api/drawer", host(),
                        {"X-Nubo-Token: stale", "Content-Length: " + std::to_string(kAnnounced)})));
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string piece(1 << 20, 'x');
    while (sent < kAnnounced && c.send(piece)) sent += piece.size();
  });
  auto r = c.readReply(false, kGuard);
  sender.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "token no válido\n");
  // The server stopped reading after a short drain: the sender ran into the closed connection
  // long before the end of its body.
  EXPECT_LT(sent.load(), std::size_t{64} << 20);
  expectServing();
}

// The limit is 1 s here, counted from the end of the header; a trickle that extended it would keep
// the connection open for as long as the test sends, past the guard.
TEST_F(PanelRobustnessTest, BodyThatTricklesPastTheLimitEndsTheConnection) {
  const auto start = std::chrono::steady_clock::now();
  Connection c(port_);
  ASSERT_TRUE(
      c.send(rawRequest("POST", "/api/hide", host(), {tokenHeader(), "Content-Length: 1000"})));
  bool closed = false;
  while (std::chrono::steady_clock::now() - start < kGuard) {
    if (!c.send("x") || c.waitClosed(20ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  // Never before the limit, counted from before the header was sent.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  expectServing();
}

// Connections held open by a process of their own, as a flood from another program would be: a
// forked piece of the test, so that the test's own low descriptor limit does not count them.
class ConnectionFlood {
 public:
  // Opens count connections to port, in four kinds taken in turn: silent, half a header, a
  // request for a public file whose body has barely begun, and a refused request with a long
  // body on its way. Returns once every connection is made and has sent its first bytes.
  ConnectionFlood(int port, int count)
      : openings_(openings(port)),
        child_([this, port, count] { return open(port, count) ? "made" : "stopped short"; }),
        made_(child_.said(20000ms) == "made") {}

  bool made() const { return made_; }

 private:
  static std::vector<std::string> openings(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return {
        "",
        "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n",
        "GET /assets/sora-400.woff2 HTTP/1.1\r\nHost: " + host +
            "\r\nContent-Length: 9999\r\n\r\nx",
        "POST /api/drawer HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 99999999\r\n\r\n" +
            std::string(100000, 'x'),
    };
  }

  // In the child: only system calls from here on, the test has threads.
  bool open(int port, int count) const {
    rlimit all{};
    ::getrlimit(RLIMIT_NOFILE, &all);
    all.rlim_cur = all.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &all);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return false;
      }
      const std::string& bytes = openings_[static_cast<std::size_t>(i) % openings_.size()];
      if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return true;
  }

  const std::vector<std::string> openings_;
  test::ForkedChild child_;  // holds the connections until the flood goes
  const bool made_;
};

// Descriptors as scarce as under the common default limit of 1,024, and the product's header
// limit, so that idle clients are not cut off before the test is over.
class PanelFloodTest : public PanelRobustnessTest {
 protected:
  void adjust(AppSettings& settings) override {
    settings.durations.headerReadLimit = 5000ms;
    settings.durations.bodyReadLimit = 10000ms;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    long open = std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                              std::filesystem::directory_iterator());
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(open + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    lowered_ = true;
  }
  void TearDown() override {
    PanelRobustnessTest::TearDown();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

  rlimit saved_{};
  bool lowered_ = false;
};

TEST_F(PanelFloodTest, FloodBeyondTheDescriptorsLeavesThePanelToItsUser) {
  // An open tab of the panel, from before the flood.
  Connection tab(port_);
  ASSERT_TRUE(tab.send(rawRequest("GET", "/api/events?t=" + app().uiToken(), host())));
  ASSERT_NE(tab.readUntil("\n\n").find("data: "), std::string::npos);

  ConnectionFlood flood(port_, 600);
  ASSERT_TRUE(flood.made());
  expectServing();
  auto page = call("GET", "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  // The tab still hears changes.
  app().updateConfig([](Config& c) { c.OrgName = "Panadería Núñez"; });
  EXPECT_NE(tab.readUntil("Núñez", kGuard).find("Núñez"), std::string::npos);
}

}  // namespace
}  // namespace nubo::testing
