// The server and the other subsystems' handlers together: what reaches a handler of a request
// body, and a browser that drops a slow request cancelling the work behind it.
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/panel/panel_fixture.h"
#include "tests/support/eventually.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

using PanelBodyTest = PanelServerTest;

TEST_F(PanelBodyTest, HandlersSeeTheFirstObjectWithinTheLimit) {
  const std::string target = dir_ + "/ticket.out";
  const std::string object = "{\"target\":\"" + target + "\"}";
  struct Case {
    std::string name, body;
    bool used;
  };
  const std::vector<Case> cases = {
      {"plain object", object, true},
      {"object then junk", object + std::string(100000, '#'), true},
      {"object then ten megabytes", object + std::string(10 * 1024 * 1024, ' '), true},
      {"object ending past 64 KiB",
       "{\"pad\":\"" + std::string(70000, 'a') + "\",\"target\":\"" + target + "\"}", false},
      {"not JSON", "target=" + target, false},
      {"empty", "", false},
      {"JSON null", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app().updateConfig([&](Config& c) { c.Printer.clear(); });
    Connection conn(port_);
    std::thread sender(
        [&] { conn.send(rawRequest("POST", "/api/printer", host(), {tokenHeader()}, c.body)); });
    auto r = conn.readReply(false, 10000ms);
    sender.join();
    ASSERT_TRUE(r.has_value());
    if (c.used) {
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(app().config().Printer, target);
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "{\"error\":\"elige una impresora\"}\n");
    }
    // The connection is still in step for the next request.
    ASSERT_TRUE(conn.send(rawRequest("POST", "/api/hide", host(), {tokenHeader()})));
    auto next = conn.readReply();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(PanelBodyTest, ChunkedBodyIsReassembled) {
  const std::string target = dir_ + "/ticket.out";
  const std::string object = "{\"target\":\"" + target + "\"}";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", object.size() - 5);
  Connection c(port_);
  ASSERT_TRUE(c.send("POST /api/printer HTTP/1.1\r\nHost: " + host() + "\r\n" + tokenHeader() +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                     object.substr(0, object.size() - 5) + "\r\n5\r\n" +
                     object.substr(object.size() - 5) + "\r\n0\r\n\r\n"));
  auto r = c.readReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(app().config().Printer, target);
}

// A service that accepts connections and never answers; it notes when the agent hangs up.
class SilentService {
 public:
  SilentService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  bool connected() const { return connected_; }
  bool hungUp() const { return hungUp_; }

 private:
  void run() {
    int conn = -1;
    while (!stop_) {
      pollfd p{conn < 0 ? fd_ : conn, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (conn < 0) {
        conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        connected_ = conn >= 0;
        continue;
      }
      char buf[4096];
      if (::recv(conn, buf, sizeof buf, 0) <= 0) {
        hungUp_ = true;
        ::close(conn);
        conn = -1;
      }
    }
    if (conn >= 0) ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false}, connected_{false}, hungUp_{false};
};

class PanelPairTest : public PanelServerTest {
 protected:
  void adjust(AppSettings& settings) override {
    settings.serverURL = "http://127.0.0.1:" + std::to_string(service_.port());
  }
  SilentService service_;
};

using test::eventually;

TEST_F(PanelPairTest, DroppedRequestCancelsThePairingAttempt) {
  {
    Connection browser(port_);
    ASSERT_TRUE(browser.send(
        rawRequest("POST", "/api/pair", host(), {tokenHeader()}, "{\"code\":\"123456\"}")));
    ASSERT_TRUE(eventually([&] { return service_.connected(); }));
    // The attempt waits for the service off the I/O thread: the panel keeps answering, while the
    // silent service would hold the attempt for its whole 20 s.
    auto state = callGuarded("GET", "/api/state");
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->status, 200);
    EXPECT_FALSE(service_.hungUp());
  }
  // The browser went away: the agent gives up on the service well before the 20-second limit.
  EXPECT_TRUE(eventually([&] { return service_.hungUp(); }));
}

// The shutdown cancels the requests its blocking handlers serve and joins their threads: a
// pairing attempt waiting for a silent service is called off at once, well within the limit. The
// limit is a minute and the attempt's own 20 s: a shutdown that waited for either would outlast the
// guard.
TEST_F(PanelPairTest, ShutdownCancelsABlockingHandlerAndJoinsIt) {
  Connection browser(port_);
  ASSERT_TRUE(browser.send(
      rawRequest("POST", "/api/pair", host(), {tokenHeader()}, "{\"code\":\"123456\"}")));
  ASSERT_TRUE(eventually([&] { return service_.connected(); }));
  Connection idle(port_);
  auto start = std::chrono::steady_clock::now();
  server_->shutdown(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The service's own thread notices the hang-up when it next looks.
  EXPECT_TRUE(eventually([&] { return service_.hungUp(); }));
  EXPECT_TRUE(browser.waitClosed(10s));
  EXPECT_TRUE(idle.waitClosed(10s));
}

}  // namespace
}  // namespace nubo::testing
