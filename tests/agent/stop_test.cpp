// Drives the agent binary through its quit: a stop signal ends it cleanly and in time, a ticket
// whose result is being posted is still reported (and not printed again after the restart), and a
// second signal ends the wait. These tests hold the panel's fixed port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include "app/startup.h"
#include "core/app.h"
#include "core/base64.h"
#include "tests/agent/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/sim_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_search.h"

namespace nubo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcomes = std::vector<std::pair<bool, std::string>>;

const std::string kStopLine = "Velanu Nubo se detiene";
const std::string kResultPath = "/api/pos-agent/jobs/j1/result";

// Whether a signal sent to the process waits in its shared pending set, not yet taken.
bool signalPending(pid_t pid, int sig) {
  std::istringstream in(test::readWholeFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

// An open panel stream and a connection that never sends a word: the quit must not wait on
// either.
class PanelVisitors {
 public:
  explicit PanelVisitors(const std::string& uiPage) {
    silent_ = connectTo(panelPort);
    stream_ = connectTo(panelPort);
    const std::string marker = "const TOKEN = \"";
    auto at = uiPage.find(marker);
    if (stream_ < 0 || at == std::string::npos) return;
    std::string token = uiPage.substr(at + marker.size(), 48);
    std::string request = "GET /api/events?t=" + token +
                          " HTTP/1.1\r\nHost: 127.0.0.1:17321\r\nAccept: text/event-stream\r\n\r\n";
    ::send(stream_, request.data(), request.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(stream_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The stream is open once its first snapshot has come, after the header.
    char buf[4096];
    for (ssize_t n; !streamOpen() && (n = ::recv(stream_, buf, sizeof buf, 0)) > 0;) {
      streamHead_.append(buf, static_cast<std::size_t>(n));
    }
  }
  ~PanelVisitors() {
    for (int fd : {silent_, stream_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ready() const {
    return silent_ >= 0 && streamHead_.rfind("HTTP/1.1 200", 0) == 0 &&
           streamHead_.find("text/event-stream") != std::string::npos && streamOpen();
  }
  const std::string& streamHead() const { return streamHead_; }

 private:
  bool streamOpen() const {
    const auto body = streamHead_.find("\r\n\r\n");
    return body != std::string::npos && streamHead_.find("data: ", body) != std::string::npos &&
           streamHead_.find("\n\n", body + 4) != std::string::npos;
  }

  int silent_ = -1, stream_ = -1;
  std::string streamHead_;
};

class AgentStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(waitForPort(panelPort, 0ms)) << "another agent holds the panel port";
    data_ = dir_.file("datos");
    printer_ = dir_.file("impresora.bin");
    env_ = {{"HOME", dir_.file("casa")}, {"XDG_CONFIG_HOME", ""}};
  }

  std::unique_ptr<AgentProcess> start(const std::string& server) {
    auto p = std::make_unique<AgentProcess>(
        std::vector<std::string>{"--no-tray", "--data-dir", data_, "--server", server}, env_);
    EXPECT_TRUE(waitForPort(panelPort, 10s));
    // The port takes connections as soon as it is claimed; a page answered says the server runs,
    // which is after the start-up has written the hand-over key.
    EXPECT_TRUE(httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"}).has_value());
    return p;
  }

  // Starts the simulator, pairs a token there and writes the agent's record as that pairing
  // leaves it, with a plain file as the printer.
  void startPairedSim() {
    sim_.complain = [](const std::string& what) { ADD_FAILURE() << "simulator: " << what; };
    ASSERT_TRUE(sim_.start(200)) << "simulator did not start";
    sim_.offerPairing("tok-cierre");
    HttpResult paired =
        httpCall("POST", sim_.url() + "/api/pos-agent/pair", R"({"code":"123456"})");
    ASSERT_EQ(200, paired.status) << paired.body;
    fs::create_directories(data_);
    std::ofstream(data_ + "/config.json")
        << R"({"token_enc":")" << base64Encode("tok-cierre") << R"(","printer":")" << printer_
        << R"(","printer_manual":true})";
  }

  // Queues j1 at the simulator and waits until the agent's post of its result has arrived there
  // (a slow fault holds that post).
  void queueAndWaitForResultPost(const std::string& ticket) {
    sim_.queueJob("j1", ticket);
    ASSERT_EQ(1u, sim_.waitRequests(kResultPath, 1).size()) << "the result of j1 was never posted";
  }

  Outcomes resultsFor(const std::string& id) {
    Outcomes out;
    boost::json::object all = sim_.results();
    const boost::json::value* list = all.if_contains(id);
    if (!list || !list->is_array()) return out;
    for (const boost::json::value& v : list->get_array()) {
      const auto& o = v.as_object();
      bool ok = o.at("ok").is_bool() && o.at("ok").get_bool();
      const auto& err = o.at("error");
      out.emplace_back(ok, err.is_string() ? std::string(err.get_string()) : "");
    }
    return out;
  }

  std::string log() { return test::readWholeFile(data_ + "/velanu-nubo.log"); }

  test::TempDir dir_;
  std::string data_, printer_;
  std::map<std::string, std::string> env_;
  SimProcess sim_;
};

TEST_F(AgentStop, QuitSignalEndsTheAgentCleanly) {
  // SIGHUP too: a graphical logout sends it right after SIGTERM, a closed terminal alone.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    auto agent = start("http://127.0.0.1:9");
    // The port takes connections as soon as it is claimed; the page is answered only once the
    // server runs, which is after the hand-over key is written.
    auto page = httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"});
    ASSERT_TRUE(page.has_value());
    ASSERT_TRUE(fs::exists(data_ + "/ipc.key"));
    PanelVisitors visitors(page->body);
    ASSERT_TRUE(visitors.ready()) << visitors.streamHead();

    const auto signalled = Clock::now();
    ASSERT_TRUE(agent->signal(sig));
    ProcessResult r = agent->wait(10s);
    // The agent's promise: the whole quit within 2.5 s. Nothing here holds it (the stream and the
    // silent connection must not), so it takes milliseconds and the promise leaves a wide margin
    // even on a busy machine.
    EXPECT_LT(Clock::now() - signalled, 2500ms);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(r.bySignal);
    // Standard output is no terminal: the panel's address is not printed.
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);

    EXPECT_FALSE(fs::exists(data_ + "/ipc.key"));
    EXPECT_TRUE(test::lastLine(log()).ends_with(" " + kStopLine)) << log();
    // The port is free for the next agent at once.
    int probe = connectTo(panelPort);
    EXPECT_LT(probe, 0) << "something still accepts on the panel port";
    if (probe >= 0) ::close(probe);
    int claimed = claimPort(panelPort);
    EXPECT_GE(claimed, 0) << std::strerror(errno);
    if (claimed >= 0) ::close(claimed);
  }
}

// The simulator holds the result post until the quit has begun (the panel's port closes at its
// start), then answers it: within the agent's 2 s of grace unless the machine is slower than that
// by far.
TEST_F(AgentStop, ResultPostInFlightIsFinishedAndTheTicketNotPrintedAgainAfterRestart) {
  startPairedSim();
  sim_.fault(R"({"path":")" + kResultPath + R"(","mode":"hold","count":1})");
  auto agent = start(sim_.url());
  const std::string ticket = "Panadería Núñez\nTicket 1\n";
  queueAndWaitForResultPost(ticket);
  EXPECT_EQ(ticket, test::readWholeFile(printer_));

  ASSERT_TRUE(agent->signal(SIGTERM));
  EXPECT_TRUE(eventually([] {
    const int fd = connectTo(panelPort);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  })) << "the quit never began";
  sim_.release();
  ProcessResult r = agent->wait(10s);
  ASSERT_EQ(0, r.status) << r.err;
  // Read as soon as the agent has ended: the simulator records a result only when the held post
  // is answered, so an agent that cut the post off would end before the result is there.
  EXPECT_EQ((Outcomes{{true, ""}}), resultsFor("j1"));
  EXPECT_TRUE(test::lastLine(log()).ends_with(" " + kStopLine)) << log();

  // A service that never learned what was printed sends j1 again after the restart: it is
  // acknowledged again and not printed again.
  sim_.post("/_sim/resend", R"({"on":true})");
  auto again = start(sim_.url());
  ASSERT_TRUE(eventually([&] { return resultsFor("j1").size() >= 2; }))
      << "the restarted agent never answered the job sent again";
  EXPECT_EQ((Outcomes{{true, ""}, {true, ""}}), resultsFor("j1"));
  EXPECT_EQ(ticket, test::readWholeFile(printer_))
      << "the ticket was printed again after the restart";
  ASSERT_TRUE(again->signal(SIGTERM));
  EXPECT_EQ(0, again->wait(10s).status);
}

// A graphical logout sends SIGHUP right after SIGTERM: the quit goes on in order to its end.
TEST_F(AgentStop, ALogoutsHangUpDuringTheQuitDoesNotCutItShort) {
  startPairedSim();
  // A result post that holds the quit for its whole grace, so the SIGHUP comes during it.
  sim_.fault(R"({"path":")" + kResultPath + R"(","mode":"hold","count":1})");
  auto agent = start(sim_.url());
  queueAndWaitForResultPost("Ticket 3\n");

  ASSERT_TRUE(agent->signal(SIGTERM));
  ASSERT_TRUE(eventually([&] { return !signalPending(agent->pid(), SIGTERM); }));
  ASSERT_TRUE(agent->signal(SIGHUP));
  ProcessResult r = agent->wait(10s);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_FALSE(r.bySignal);
  EXPECT_FALSE(fs::exists(data_ + "/ipc.key"));
  EXPECT_TRUE(test::lastLine(log()).ends_with(" " + kStopLine)) << log();
}

TEST_F(AgentStop, SecondSignalEndsTheQuitAtOnce) {
  startPairedSim();
  // A result post that holds the quit for its whole grace: without the second signal the agent
  // would end after it, with status 0.
  sim_.fault(R"({"path":")" + kResultPath + R"(","mode":"hold","count":1})");
  auto agent = start(sim_.url());
  queueAndWaitForResultPost("Ticket 2\n");

  ASSERT_TRUE(agent->signal(SIGTERM));
  // Two signals that wait together count as one: the second goes once the agent took the first.
  ASSERT_TRUE(eventually([&] { return !signalPending(agent->pid(), SIGTERM); }));
  ASSERT_TRUE(agent->signal(SIGTERM));
  ProcessResult r = agent->wait(10s);
  EXPECT_EQ(128 + SIGTERM, r.status) << r.err;
  EXPECT_FALSE(r.bySignal) << "the signal's default action ended the agent, not the agent itself";
  EXPECT_TRUE(test::lastLine(log()).ends_with(" segunda señal: Velanu Nubo termina sin esperar"))
      << log();
}

// A printer that stops taking bytes mid-ticket (its roll ends, its buffer fills) stops nothing
// else: the panel keeps answering and soon says the printer is not usable, a later job is refused
// at once with none of its bytes reaching the printer, a drawer press gets the printer's word,
// the stuck ticket is reported printed once the printer reads again, and a quit with a stuck
// printer and a drawer press waiting behind it ends in time.
TEST_F(AgentStop, AStuckPrinterStopsNothingElse) {
  test::PtyPrinter pty(test::PrinterModel{.paper = 1000});
  ASSERT_TRUE(pty.ok());
  printer_ = pty.path();
  startPairedSim();
  auto agent = start(sim_.url());
  auto page = httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"});
  ASSERT_TRUE(page.has_value());
  const std::string marker = "const TOKEN = \"";
  const auto at = page->body.find(marker);
  ASSERT_NE(std::string::npos, at);
  const std::vector<std::string> headers = {
      "Host: 127.0.0.1:17321", "X-Nubo-Token: " + page->body.substr(at + marker.size(), 48),
      "Content-Type: application/json"};
  // A drawer press whose answer is awaited for longer than a plain request's limit.
  auto pressDrawer = [&] {
    std::optional<HttpReply> reply;
    Connection c(panelPort);
    std::string req = "POST /api/drawer HTTP/1.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
    if (c.connected() && c.send(req)) {
      if (auto raw = c.readReply(false, 60s)) reply = HttpReply{raw->status, raw->body};
    }
    return reply;
  };
  // The start-up's check has heard the printer answer: it talks back.
  ASSERT_TRUE(pty.waitQuestions(3));

  // A ticket far larger than the paper and the buffers; once both are spent the printer takes
  // no more bytes. A drawer press comes behind it.
  const std::string stuck(1 << 20, 'a');
  sim_.queueJob("j1", stuck);
  ASSERT_TRUE(pty.waitUntil([](const auto& v) { return v.paperOut && v.blocked; }));
  auto drawer = std::async(std::launch::async, pressDrawer);

  // The panel answers throughout and, once the stall limit has passed, says the printer is not
  // usable. Each answer comes in far less than the 10 s a state queued behind the stuck write
  // would take.
  EXPECT_TRUE(eventually(
      [&] {
        const auto asked = Clock::now();
        auto state = httpRequest(panelPort, "GET", "/api/state", headers);
        EXPECT_LT(Clock::now() - asked, 5s);
        return state &&
               state->body.find(R"("detail":"La impresora no responde")") != std::string::npos;
      },
      60s));

  auto reply = drawer.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(400, reply->status);
  EXPECT_NE(std::string::npos, reply->body.find("la impresora no responde")) << reply->body;
  // Answered once the stall limit (10 s) has passed with no byte taken, not left waiting behind
  // the ticket for good. How long that is depends on the line: a pseudo-terminal's buffers may
  // still take a few bytes late, which starts the limit again, so only the answer is checked.

  // A later job is refused, nothing of it written; the service hears why, and j1 has no result
  // yet. At once while the printer is held; a printer that took a few bytes meanwhile (the log
  // then says "Lista" again) holds the ticket again after the stall limit, and j2 waiting behind
  // it gets the refusal then.
  sim_.queueJob("j2", "segundo ticket\n");
  ASSERT_TRUE(eventually([&] { return !resultsFor("j2").empty(); }, 60s)) << log();
  EXPECT_EQ((Outcomes{{false, "la impresora no responde"}}), resultsFor("j2"));
  EXPECT_TRUE(resultsFor("j1").empty());

  // A new roll: the stuck ticket prints, whole and alone, and is reported printed.
  pty.loadPaper(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !resultsFor("j1").empty(); }, 30s));
  EXPECT_EQ((Outcomes{{true, ""}}), resultsFor("j1"));
  EXPECT_TRUE(pty.printed() == stuck) << pty.printed().size() << " bytes printed";

  // Stuck again, with a drawer press waiting behind the ticket: the quit still ends in time.
  pty.loadPaper(1000);
  const std::size_t before = pty.printed().size();
  sim_.queueJob("j3", std::string(1 << 20, 'c'));
  ASSERT_TRUE(pty.waitUntil(
      [before](const auto& v) { return v.paperOut && v.blocked && v.printed > before; }));
  auto pending = std::async(std::launch::async, pressDrawer);
  const auto signalled = Clock::now();
  ASSERT_TRUE(agent->signal(SIGTERM));
  ProcessResult r = agent->wait(10s);
  EXPECT_LT(Clock::now() - signalled, 3s);
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_TRUE(test::lastLine(log()).ends_with(" " + kStopLine)) << log();
  pending.get();
}

}  // namespace
}  // namespace nubo::testing
