// The live state stream over real sockets: refusals, framing, updates, keep-alive, clean-up.
#include <thread>

#include "tests/panel/panel_fixture.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

class PanelStreamTest : public PanelServerTest {
 protected:
  std::string eventsTarget() const { return "/api/events?t=" + app().uiToken(); }

  // Opens a stream and checks its headers; the connection is then positioned at the body.
  Connection open() {
    Connection c(port_);
    EXPECT_TRUE(c.send(rawRequest("GET", eventsTarget(), host())));
    auto r = c.readReply(true);
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
      EXPECT_EQ(r->header("Cache-Control"), "no-store");
      EXPECT_FALSE(r->hasHeader("Content-Length"));
    }
    return c;
  }

  // Waits until the subscriber set has n members (streams subscribe right after their headers).
  bool waitSubscribers(size_t n) {
    return eventually([&] { return subscriberCount() == n; });
  }
};

// Splits stream bytes into events (each ends with a blank line).
std::vector<std::string> events(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0, end;
  while ((end = bytes.find("\n\n", pos)) != std::string::npos) {
    out.push_back(bytes.substr(pos, end + 2 - pos));
    pos = end + 2;
  }
  return out;
}

TEST_F(PanelStreamTest, WrongHostOrTokenIsRefused) {
  std::string offByOne = app().uiToken();
  offByOne[5] = offByOne[5] == '0' ? '1' : '0';
  struct Case {
    std::string name, target, host;
    std::vector<std::string> headers;
  };
  const std::vector<Case> cases = {
      {"no t", "/api/events", host(), {}},
      {"empty t", "/api/events?t=", host(), {}},
      {"t off by one", "/api/events?t=" + offByOne, host(), {}},
      {"host without port", eventsTarget(), "127.0.0.1", {}},
      {"rebinding name", eventsTarget(), "127.0.0.1.evil.com:" + std::to_string(port_), {}},
      {"localhost of another port", eventsTarget(), "localhost:" + std::to_string(port_ + 1), {}},
      {"token of an earlier run", "/api/events?t=" + randomHex(24), host(), {}},
      {"header token instead of t", "/api/events", host(), {tokenHeader()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(rawRequest("GET", c.target, c.host, c.headers)));
    auto r = conn.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "token no válido\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(subscriberCount(), 0u);
}

TEST_F(PanelStreamTest, FirstEventIsTheSnapshotThenKeepAlives) {
  Connection c = open();
  std::string bytes = c.readUntil(": sigo aquí\n\n: sigo aquí\n\n", 10s);
  auto got = events(bytes);
  ASSERT_GE(got.size(), 3u) << bytes;
  EXPECT_EQ(got[0], "data: " + app().stateJSON() + "\n\n");
  EXPECT_EQ(got[1], ": sigo aquí\n\n");
  EXPECT_EQ(got[1].size(), 14u);
  EXPECT_EQ(got[2], ": sigo aquí\n\n");
}

TEST_F(PanelStreamTest, SetupDoneSendsAFreshSnapshot) {
  Connection c = open();
  std::string first = c.readUntil("\n\n");
  EXPECT_NE(first.find("\"setup_done\":false"), std::string::npos);
  auto r = callGuarded("POST", "/api/setup-done");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->status, 200);
  std::string next = c.readUntil("\"setup_done\":true", 10s);
  EXPECT_NE(next.find("data: {"), std::string::npos);
  EXPECT_NE(next.find("\"setup_done\":true"), std::string::npos) << next;
}

// No keep-alive comments in the way.
class PanelQuietStreamTest : public PanelStreamTest {
 protected:
  void adjust(AppSettings& settings) override { settings.durations.streamKeepAlive = 60s; }
};

TEST_F(PanelQuietStreamTest, QuickChangesMergeAndTheLastEventHoldsThemAll) {
  Connection c = open();
  c.readUntil("\n\n");
  ASSERT_TRUE(waitSubscribers(1));
  // Each change tells the subscribers itself.
  app().updateConfig([](Config& cfg) { cfg.OrgName = "Panadería Núñez"; });
  app().updateConfig([](Config& cfg) { cfg.AgentName = "Caja 1"; });
  app().setConn(kConnOffline, "Sin conexión con Velanu");
  std::string bytes = c.readUntil("Sin conexión con Velanu", 10s);
  // A later change marks the end: whatever the three changes sent comes before its event. More
  // than three events for them would be a fault.
  const std::string held = app().stateJSON();
  app().updateConfig([](Config& cfg) { cfg.AgentName = "Caja 2"; });
  bytes += c.readUntil("Caja 2", 10s);
  auto got = events(bytes);
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(got.back().find("Caja 2"), std::string::npos);
  got.pop_back();
  EXPECT_LE(got.size(), 3u);
  EXPECT_EQ(got.back(), "data: " + held + "\n\n");
}

TEST_F(PanelStreamTest, ClosedTabIsForgottenAtOnce) {
  {
    Connection c = open();
    c.readUntil("\n\n");
    ASSERT_TRUE(waitSubscribers(1));
  }
  EXPECT_TRUE(waitSubscribers(0));
  // The server goes on serving.
  auto r = callGuarded("GET", "/api/state");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(PanelStreamTest, ClientThatStopsReadingIsForgottenWhenItCloses) {
  {
    Connection c = open();
    ASSERT_TRUE(waitSubscribers(1));
    // Fill the socket buffers: the stream blocks in a write that never completes.
    std::string big(200000, 'x');
    app().updateConfig([&](Config& c) { c.OrgName = big; });
    for (int i = 0; i < 100; ++i) {
      app().changed();
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_TRUE(waitSubscribers(0));
}

TEST_F(PanelQuietStreamTest, ManyStreamsAllReceiveAChange) {
  std::vector<Connection> streams;
  for (int i = 0; i < 50; ++i) {
    streams.push_back(open());
    streams.back().readUntil("\n\n");
  }
  ASSERT_TRUE(waitSubscribers(50));
  app().setConn(kConnOffline, "Sin conexión con Velanu");
  for (auto& c : streams) {
    EXPECT_NE(c.readUntil("Sin conexión", 10s).find("Sin conexión"), std::string::npos);
  }
}

TEST_F(PanelStreamTest, HeadDoesNotOpenAStream) {
  Connection c(port_);
  ASSERT_TRUE(c.send(rawRequest("HEAD", eventsTarget(), host())));
  auto r = c.readReply(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(subscriberCount(), 0u);
}

// A stream never ends by itself and the page reconnects to the next agent, so the shutdown does
// not wait for it.
TEST_F(PanelStreamTest, ShutdownClosesAnOpenStreamAtOnce) {
  Connection c = open();
  c.readUntil("\n\n");
  ASSERT_TRUE(waitSubscribers(1));
  // Given a minute, a shutdown that waited for the stream would outlast the guard.
  auto start = std::chrono::steady_clock::now();
  server_->shutdown(60s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(c.waitClosed(10s));
  EXPECT_EQ(subscriberCount(), 0u);
}

}  // namespace
}  // namespace nubo::testing
