// The panel server in a process of its own: who may use it, and what a burst leaves behind in its
// memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <optional>
#include <vector>

#include "tests/panel/server_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"

namespace nubo::testing {
namespace {

using namespace std::chrono_literals;

// Any local program can connect to the loopback port; only the agent's own user (and root, who
// can do anything anyway) gets an answer. Another user is refused before the server reads a byte.
TEST(PanelOwnerTest, OnlyTheAgentsUserAndRootAreServed) {
  struct Case {
    std::string name;
    std::optional<uid_t> server;
    uid_t client;
    bool says;  // sends its request; otherwise connects and waits
    int status;
  };
  const std::vector<Case> cases = {
      {"agent of a user, same user", 65534, 65534, true, 200},
      {"agent of a user, root", 65534, 0, true, 200},
      {"agent of a user, other user", 65534, 65533, true, 403},
      {"agent of a user, other user who sends nothing", 65534, 65533, false, 403},
      {"agent of root, root", std::nullopt, 0, true, 200},
      {"agent of root, a user", std::nullopt, 65534, true, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.server);
    ASSERT_TRUE(server.running());
    std::string request = c.says
                              ? rawRequest("GET", "/api/state", server.host(),
                                           {"X-Nubo-Token: " + server.token(), "Connection: close"})
                              : "";
    auto start = std::chrono::steady_clock::now();
    ClosedReply r = parseClosedReply(exchangeAs(c.client, server.port(), request));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_NE(r.body.find("<h1>Velanu Nubo está abierto en otra cuenta de este ordenador</h1>"),
                std::string::npos)
          << r.body;
      // Answered at once, not when the header read gives up (a minute in the test server): the
      // bound is a guard, far from both.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    } else {
      EXPECT_EQ(r.body.front(), '{');
    }
  }
}

// The allocator keeps what it freed unless told otherwise: after a burst of open tabs the server
// must give the memory back, not keep the peak for the rest of its life.
TEST(PanelMemoryTest, MemoryComesBackAfterABurstOfStreams) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators hold freed memory back on purpose (quarantine), so what is
  // measured here, the C library's allocator giving memory back, is not there to measure.
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory";
#endif
  constexpr int kStreams = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2 * kStreams + 200) GTEST_SKIP() << "too few descriptors allowed";
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  ServerProcess server;
  ASSERT_TRUE(server.running());
  const std::string open = rawRequest("GET", "/api/events?t=" + server.token(), server.host());
  auto openStream = [&] {
    Connection c(server.port());
    EXPECT_TRUE(c.send(open));
    EXPECT_NE(c.readUntil("\n\n").find("data: {"), std::string::npos);
    return c;
  };
  // What a first stream and a first request leave allocated for good belongs to the rest figure.
  openStream().close();
  {
    Connection c(server.port());
    ASSERT_TRUE(c.send(
        rawRequest("GET", "/api/state", server.host(), {"X-Nubo-Token: " + server.token()})));
    ASSERT_TRUE(c.readReply().has_value());
  }
  const long rest = server.residentKiB();
  ASSERT_GT(rest, 0);

  {
    std::vector<Connection> burst;
    for (int i = 0; i < kStreams; ++i) burst.push_back(openStream());
    const long peak = server.residentKiB();
    // Otherwise the burst shows nothing.
    ASSERT_GT(peak, rest + 2048) << "a burst of " << kStreams << " streams costs too little";
  }
  long now = 0;
  // Resident memory has no notice to wait on: looked at again and again, for five seconds.
  test::eventually(
      [&] {
        now = server.residentKiB();
        return now <= rest + 1024;
      },
      5s);
  EXPECT_LE(now, rest + 1024) << "rest " << rest << " KiB";
}

}  // namespace
}  // namespace nubo::testing
