#include "cloud/work_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/pairing.h"
#include "core/app.h"
#include "core/base64.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/timestamp.h"
#include "printer/device_document.h"
#include "printer/drawer.h"
#include "printer/kept_tickets.h"
#include "printer/printer_platform.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/fakes.h"
#include "tests/support/job_replies.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_search.h"

namespace nubo {
namespace {

TEST(DecodeJobsReply, Accepts) {
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> ids;
    std::optional<int64_t> pin;
  };
  const Case cases[] = {
      {"empty object", "{}", {}, std::nullopt},
      {"null reply", "null", {}, std::nullopt},
      {"null jobs", R"({"jobs":null})", {}, std::nullopt},
      {"empty jobs", R"({"jobs":[]})", {}, std::nullopt},
      {"pin zero is not absent", R"({"drawer_pin":0})", {}, 0},
      {"pin null is absent", R"({"drawer_pin":null})", {}, std::nullopt},
      {"pin one", R"({"jobs":[],"drawer_pin":1})", {}, 1},
      {"jobs in order",
       R"({"jobs":[{"id":"b","kind":"ticket","payload":"QQ=="},{"id":"a"}],"x":{"y":[1]}})",
       {"b", "a"},
       std::nullopt},
      {"keys without regard to case",
       R"({"JOBS":[{"Id":"k","KIND":"t","Payload":""}]})",
       {"k"},
       std::nullopt},
      {"null member of a job", R"({"jobs":[{"id":"n","kind":null}]})", {"n"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobsReply r;
    ASSERT_TRUE(decodeJobsReply(c.body, r).ok());
    std::vector<std::string> ids;
    for (const Job& j : r.Jobs) ids.push_back(j.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(r.DrawerPin, c.pin);
  }
}

TEST(DecodeJobsReply, KeepsEveryField) {
  JobsReply r;
  ASSERT_TRUE(
      decodeJobsReply(R"({"jobs":[{"id":"j1","kind":"drawer","payload":"G3AAGfo="}]})", r).ok());
  ASSERT_EQ(r.Jobs.size(), 1u);
  EXPECT_EQ(r.Jobs[0].ID, "j1");
  EXPECT_EQ(r.Jobs[0].Kind, "drawer");
  EXPECT_EQ(r.Jobs[0].Payload, "G3AAGfo=");
}

TEST(DecodeJobsReply, Refuses) {
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"empty body", ""},
      {"cut short", R"({"jobs":[)"},
      {"trailing bytes", "{} {}"},
      {"array at the top", "[]"},
      {"jobs not a list", R"({"jobs":{}})"},
      {"job not an object", R"({"jobs":[1]})"},
      {"null job", R"({"jobs":[null]})"},
      {"id a number", R"({"jobs":[{"id":7}]})"},
      {"payload a list", R"({"jobs":[{"id":"a","payload":[]}]})"},
      {"pin with a fraction", R"({"drawer_pin":1.5})"},
      {"pin written as a real", R"({"drawer_pin":1.0})"},
      {"pin beyond int64", R"({"drawer_pin":18446744073709551615})"},
      {"pin a string", R"({"drawer_pin":"1"})"},
      {"pin a boolean", R"({"drawer_pin":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobsReply r;
    Error e = decodeJobsReply(c.body, r);
    EXPECT_TRUE(e);
    EXPECT_FALSE(e.text().empty());
  }
}

TEST(JobResultPath, EscapesTheID) {
  const struct {
    const char* id;
    const char* path;
  } cases[] = {
      {"j-1_a.b~", "/api/pos-agent/jobs/j-1_a.b~/result"},
      {"../../status", "/api/pos-agent/jobs/..%2F..%2Fstatus/result"},
      {"..", "/api/pos-agent/jobs/%2E%2E/result"},
      {".", "/api/pos-agent/jobs/%2E/result"},
      {"a?b#c d", "/api/pos-agent/jobs/a%3Fb%23c%20d/result"},
      {"ñ", "/api/pos-agent/jobs/%C3%B1/result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(jobResultPath(c.id), c.path);
  }
}

TEST(JobResultBody, CarriesTheErrorOnlyOnFailure) {
  EXPECT_EQ(jobResultBody(Error()), R"({"ok":true})");
  EXPECT_EQ(jobResultBody(Error::msg("open /x: <no>")),
            R"({"ok":false,"error":"open /x: \u003cno\u003e"})");
}

// ---- The job loop against fakes of the service, the printer port and the clock: no process, no
// network, no real wait. The loop runs on the test's own thread until a poll script or a wait
// cancels its context.

using namespace std::chrono_literals;
using test::FakeCloudService;
using Answer = FakeCloudService::Answer;
using Call = FakeCloudService::Call;
// One poll's outcome, worked out when the poll comes (it may move the clock first).
using Poll = std::function<Answer()>;

std::string jobsJSON(const std::vector<std::pair<std::string, std::string>>& idAndBytes,
                     const char* pinJSON = nullptr) {
  return test::jobsReplyJSON(idAndBytes, pinJSON);
}

Poll answered(std::string body = "{}") {
  return [body] { return Answer{{}, body}; };
}

Poll failed() {
  return [] { return Answer{Error::msg("sin red")}; };
}

std::vector<double> inSeconds(const std::vector<Clock::Duration>& waits) {
  std::vector<double> out;
  for (auto w : waits) out.push_back(std::chrono::duration<double>(w).count());
  return out;
}

// Passes every request on to the scripted service, after running during with the request's own
// context: a test can quit the agent while a request is on its way.
class InFlight final : public CloudService {
 public:
  using During = std::function<void(std::string_view path, const Context& ctx)>;
  InFlight(CloudService& inner, During& during) : inner_(inner), during_(during) {}
  Error call(const Context& ctx, std::string_view method, std::string_view path,
             const std::string* body,
             const std::function<Error(std::string_view)>& decode = nullptr) override {
    if (during_) during_(path, ctx);
    return inner_.call(ctx, method, path, body, decode);
  }

 private:
  CloudService& inner_;
  During& during_;
};

class JobLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    Logger::setFd(logFd);
    makeAgent(paired());
  }
  void TearDown() override {
    work.reset();
    agent.reset();
    Logger::setFd(-1);
    ::close(logFd);
  }

  // The record of an agent paired as "tok", its printer chosen.
  static Config paired(int64_t drawerPin = 0) {
    Config cfg = unpaired();
    cfg.Token = "tok";
    cfg.DrawerPin = drawerPin;
    return cfg;
  }
  static Config unpaired() {
    Config cfg;
    cfg.Printer = "/dev/usb/lp0";  // only the fake port sees it
    return cfg;
  }

  // A fresh agent with cfg as loaded at start-up (no config.json on disk yet, no printed jobs), a
  // fresh printer port, clock and lifetime, and the product's own waits. A restart keeps the
  // files of the data folder and the clock.
  enum class Start { Fresh, Restart };
  void makeAgent(Config cfg, Start start = Start::Fresh) {
    work.reset();
    agent.reset();
    if (start == Start::Fresh) {
      std::filesystem::remove(cfgPath);
      std::filesystem::remove(printedPath);
      std::filesystem::remove(printedPath + kPrintedJobsDamagedSuffix);
      clock = std::make_unique<test::FakeClock>();
    }
    port = std::make_shared<test::FakePrinterPort>();
    life = Context::background().withCancel();
    pollWords.clear();
    pollTokens.clear();
    agent = std::make_unique<test::AgentParts>(test::settingsIn(dir), std::move(cfg), port);
  }

  // Answers the job polls from polls in turn and quits at the poll after the last; every other
  // request goes to other, or succeeds. Notes the connection word and the token as each poll
  // goes out.
  FakeCloudService::Script pollsThenQuit(std::vector<Poll> polls,
                                         std::function<Answer(const Call&)> other = nullptr) {
    auto next = std::make_shared<std::size_t>(0);
    return [this, polls = std::move(polls), other = std::move(other), next](const Call& c) {
      if (c.method == "GET" && c.path == kJobsPollPath) {
        pollWords.push_back(agent->app.connection().word);
        pollTokens.push_back(agent->app.token());
        if (*next < polls.size()) return polls[(*next)++]();
        life.cancel();
        return Answer{life.err()};
      }
      return other ? other(c) : Answer{};
    };
  }

  void build(FakeCloudService::Script script) {
    cloud = std::make_unique<FakeCloudService>(std::move(script));
    link = std::make_unique<InFlight>(*cloud, during);
    work = std::make_unique<WorkLoop>(agent->app, *link, agent->printer, *clock, printedPath);
  }
  void run(FakeCloudService::Script script) {
    build(std::move(script));
    work->workLoop(life);
  }

  std::vector<std::string> paths(std::string_view method = "") const {
    std::vector<std::string> out;
    for (const Call& c : cloud->calls()) {
      if (method.empty() || c.method == method) out.push_back(c.path);
    }
    return out;
  }
  std::vector<std::string> printed() const {
    std::vector<std::string> out;
    for (const auto& d : port->documents()) out.push_back(d.bytes);
    return out;
  }
  std::string logText() const { return test::readWholeFile(logPath); }
  // The printed ids a start at the clock's now would find on disk, read from a copy of the file
  // so that the reading changes nothing.
  std::map<std::string, std::chrono::system_clock::time_point> idsOnDisk() const {
    const std::string copy = dir.file("printed-jobs-copy");
    std::filesystem::remove(copy);
    if (std::filesystem::exists(printedPath)) std::filesystem::copy_file(printedPath, copy);
    PrintedJobs onDisk(copy);
    onDisk.load(clock->now());
    return onDisk.ids();
  }

  test::TempDir dir;
  const std::string cfgPath = dir.file("config.json");
  const std::string logPath = dir.file("agent.log");
  const std::string printedPath = dir.file(kPrintedJobsFile);
  int logFd = -1;
  std::shared_ptr<test::FakePrinterPort> port;
  std::unique_ptr<test::FakeClock> clock;
  std::unique_ptr<test::AgentParts> agent;
  Context life = Context::background().withCancel();
  InFlight::During during;
  std::unique_ptr<FakeCloudService> cloud;
  std::unique_ptr<InFlight> link;
  std::unique_ptr<WorkLoop> work;
  std::vector<std::string> pollWords, pollTokens;
};

TEST_F(JobLoop, BackOffAndTheConnectionWord) {
  const struct {
    const char* name;
    std::string polls;  // per poll: a answered, f failed, k failed and a wake-up comes at once
    std::vector<double> waits;       // seconds
    std::vector<std::string> words;  // as each poll goes out, the one that quits included
    double elapsed;                  // seconds of fake time when the loop ends
  } cases[] = {
      {"failed polls wait 2, 4, 8, 16, 32, 32 s",
       "ffffff",
       {2, 4, 8, 16, 32, 32},
       {"connecting", "connecting", "offline", "offline", "offline", "offline", "offline"},
       94},
      {"an answer resets the wait and the failure count",
       "fffaff",
       {2, 4, 8, 2, 4},
       {"connecting", "connecting", "offline", "offline", "ok", "ok", "offline"},
       20},
      {"one failure after an answer keeps ok", "afa", {2}, {"connecting", "ok", "ok", "ok"}, 2},
      {"a wake-up cuts a wait short and the next still doubles",
       "fkf",
       {2, 4, 8},
       {"connecting", "connecting", "offline", "offline"},
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    std::vector<Poll> polls;
    for (char p : c.polls) {
      if (p == 'a') polls.push_back(answered());
      if (p == 'f') polls.push_back(failed());
      if (p == 'k')
        polls.push_back([this] {
          agent->app.kick();
          return Answer{Error::msg("sin red")};
        });
    }
    const auto start = clock->now();
    const std::size_t logged = test::occurrences(logText(), "recoger trabajos: sin red\n");
    run(pollsThenQuit(polls));

    EXPECT_EQ(inSeconds(clock->waits()), c.waits);
    EXPECT_EQ(pollWords, c.words);
    EXPECT_EQ(std::chrono::duration<double>(clock->now() - start).count(), c.elapsed);
    EXPECT_EQ(test::occurrences(logText(), "recoger trabajos: sin red\n") - logged,
              static_cast<std::size_t>(
                  std::count_if(c.polls.begin(), c.polls.end(), [](char p) { return p != 'a'; })));
    if (pollWords.back() == kConnOffline) {
      EXPECT_EQ(agent->app.connection().message, "Sin conexión con Velanu");
    }
  }
}

// An id printed within the hour is not printed again, yet its result is posted as a success. An
// id older than that stays until a job printed after the hour ran out clears it.
TEST_F(JobLoop, AnIDPrintedWithinTheHourPrintsOnce) {
  const auto t0 = clock->now();
  run(pollsThenQuit({
      answered(jobsJSON({{"old", "O0"}})),
      [this] {
        clock->advance(2min);
        return Answer{{}, jobsJSON({{"recent", "R0"}})};
      },
      // "old" is 61 minutes old now and "recent" 59: "old" still counts until "fresh" has run.
      [this] {
        clock->advance(59min);
        return Answer{{},
                      jobsJSON({{"recent", "R1"},
                                {"old", "O1"},
                                {"fresh", "F1"},
                                {"old", "O2"},
                                {"recent", "R2"},
                                {"fresh", "F2"}})};
      },
  }));

  EXPECT_EQ(printed(), (std::vector<std::string>{"O0", "R0", "F1", "O2"}));
  for (const auto& d : port->documents()) EXPECT_EQ(d.name, "Velanu ticket");
  const std::vector<std::string> results = {"old",   "recent", "recent", "old",
                                            "fresh", "old",    "recent", "fresh"};
  std::vector<std::string> wantPaths;
  for (const auto& id : results) wantPaths.push_back(jobResultPath(id));
  EXPECT_EQ(paths("POST"), wantPaths);
  for (const Call& c : cloud->callsTo("POST", "/api/pos-agent/jobs/")) {
    EXPECT_EQ(c.body, R"({"ok":true})");
  }

  std::vector<std::string> listed;
  for (const JobLog& e : agent->app.recent()) listed.push_back(e.ID);
  EXPECT_EQ(listed, (std::vector<std::string>{"old", "fresh", "recent", "old"}));
  const std::map<std::string, std::chrono::system_clock::time_point> done = {
      {"fresh", t0 + 61min}, {"old", t0 + 61min}, {"recent", t0 + 2min}};
  EXPECT_TRUE(work->doneIDs() == done);
  EXPECT_TRUE(idsOnDisk() == done);
  EXPECT_EQ(test::occurrences(logText(), "falló"), 0u);
}

// Each ticket sent to the printer is kept with its bytes as printed and its outcome; one not
// printed again within the hour is not kept again.
TEST_F(JobLoop, TicketsSentToThePrinterAreKept) {
  KeptTickets kept(dir.file(kKeptTicketsFolder));
  ASSERT_FALSE(kept.load(clock->now()).err);
  cloud = std::make_unique<FakeCloudService>(pollsThenQuit({
      answered(jobsJSON({{"a", "A0"}, {"b", "B0"}})),
      answered(jobsJSON({{"a", "A1"}})),
  }));
  link = std::make_unique<InFlight>(*cloud, during);
  work = std::make_unique<WorkLoop>(agent->app, *link, agent->printer, *clock, printedPath, &kept);
  work->workLoop(life);

  const std::vector<KeptTicket> list = kept.list(clock->now());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");
  EXPECT_EQ(list[1].ID, "a");
  EXPECT_EQ(list[1].Kind, "ticket");
  EXPECT_TRUE(list[1].OK);
  std::string bytes;
  ASSERT_FALSE(kept.bytesOf("a", clock->now(), bytes));
  EXPECT_EQ(bytes, printed()[0]);
}

// A printed job's id outlives a restart for the rest of its hour: sent again to the restarted
// agent, the job does not print, makes no activity entry and no log line, and is reported as
// printed; one printed again logs its line. Its id was on disk before its result went out, however
// the result fared.
TEST_F(JobLoop, AJobPrintedBeforeARestartPrintsOnce) {
  const struct {
    const char* name;
    bool printsFirst;      // the first run's printer takes the job
    Error firstResult;     // the service's answer to the first run's result posts
    bool quitDuringPost;   // the agent is stopped, grace and all, as the result goes out
    Clock::Duration down;  // from the first run's end to the restart
    bool printsAgain;
  } cases[] = {
      {"the result was taken", true, Error(), false, 1min, false},
      {"the result was lost", true, Error::msg("sin red"), false, 1min, false},
      {"a quit cut the result off", true, Error(), true, 1min, false},
      {"the restart came after the hour", true, Error(), false, 61min, true},
      {"a failed job is tried again", false, Error(), false, 1min, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    if (!c.printsFirst) port->setWriteError(Error::msg("sin papel"));
    std::optional<bool> onDiskAtPost;
    during = [&](std::string_view path, const Context&) {
      if (path != jobResultPath("j1") || onDiskAtPost) return;
      onDiskAtPost = idsOnDisk().contains("j1");
      if (c.quitDuringPost) {
        life.cancel();
        work->cutResults();
      }
    };
    run(pollsThenQuit({answered(jobsJSON({{"j1", "J1"}}))}, [&](const Call& call) {
      return call.path == jobResultPath("j1") ? Answer{c.firstResult} : Answer{};
    }));
    during = nullptr;
    EXPECT_EQ(onDiskAtPost, c.printsFirst);

    clock->advance(c.down);
    makeAgent(paired(), Start::Restart);
    const std::string logBefore = logText();
    run(pollsThenQuit({answered(jobsJSON({{"j1", "J1 again"}}))}));

    EXPECT_EQ(printed(),
              c.printsAgain ? std::vector<std::string>{"J1 again"} : std::vector<std::string>{});
    std::vector<std::string> results;
    for (const Call& call : cloud->callsTo("POST", jobResultPath("j1")))
      results.push_back(call.body);
    EXPECT_EQ(results, std::vector<std::string>{R"({"ok":true})"});
    EXPECT_EQ(agent->app.recent().size(), c.printsAgain ? 1u : 0u);
    const std::string logged = logText().substr(logBefore.size());
    EXPECT_EQ(test::occurrences(logged, "\n"), c.printsAgain ? 1u : 0u) << logged;
    if (c.printsAgain) {
      EXPECT_NE(logged.find(" trabajo j1 (ticket) impreso: 8 bytes en 0 ms\n"), std::string::npos);
    }
    // At most j1's sending and printed lines, whatever happened: a start drops what is more than
    // an hour old, and keeps one line per job.
    EXPECT_LE(test::occurrences(test::readWholeFile(printedPath), "\n"), 2u);
    EXPECT_TRUE(idsOnDisk().contains("j1"));
  }
}

// A job whose printing began and whose outcome never came (the agent was stopped in between, or
// the printer failed after some of its bytes) may be on paper: sent again, it is refused with
// that word and printed no more, then or after a restart. One of which nothing reached the
// printer prints when it is sent again.
TEST_F(JobLoop, AJobWhoseFateIsUnknownIsNeverPrintedAgainByItself) {
  const std::string mayHave = std::string(R"({"ok":false,"error":")") + kMayHavePrinted + "\"}";
  struct Case {
    const char* name;
    bool stoppedMidTicket;  // the last run left j1 "sending" on disk
    Error firstError;       // the printer's answer to j1 in this run
    bool partlySent;
    bool printsAgain;
  } cases[] = {
      {"a stop between the first byte and the outcome", true, Error(), false, false},
      {"a failure after some bytes", false, Error::msg("impresora desconectada"), true, false},
      {"a failure before any byte", false, Error::msg("impresora desconectada"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    if (c.stoppedMidTicket) {
      PrintedJobs before(printedPath);
      before.load(clock->now());
      ASSERT_TRUE(before.recordSending("j1", clock->now()).ok());
      makeAgent(paired(), Start::Restart);
    }
    port->setWriteError(c.firstError, c.partlySent);
    std::vector<Poll> polls;
    if (!c.stoppedMidTicket) polls.push_back(answered(jobsJSON({{"j1", "J1"}})));
    polls.push_back([this] {
      port->setWriteError(Error());
      return Answer{{}, jobsJSON({{"j1", "J1 again"}})};
    });
    run(pollsThenQuit(polls));

    std::vector<std::string> results;
    for (const Call& call : cloud->callsTo("POST", jobResultPath("j1"))) {
      results.push_back(call.body);
    }
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), c.printsAgain ? R"({"ok":true})" : mayHave);
    EXPECT_EQ(printed(),
              c.printsAgain ? std::vector<std::string>{"J1 again"} : std::vector<std::string>{});
    ASSERT_FALSE(agent->app.recent().empty());
    const JobLog shown = agent->app.recent().front();  // recent() is a copy
    EXPECT_EQ(shown.ID, "j1");
    EXPECT_EQ(shown.State, c.printsAgain ? "" : kJobUnknown);

    // A restart keeps the word: the service sending j1 once more gets the same answer.
    if (!c.printsAgain) {
      makeAgent(paired(), Start::Restart);
      run(pollsThenQuit({answered(jobsJSON({{"j1", "J1 once more"}}))}));
      EXPECT_TRUE(printed().empty());
      const auto again = cloud->callsTo("POST", jobResultPath("j1"));
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again.back().body, mayHave);
    } else {
      EXPECT_TRUE(idsOnDisk().contains("j1"));
    }
  }
}

// Ids and kinds come from the service: in the log, one that is not a plain word is quoted, and
// nothing of it can act on a terminal, reorder the line or pass for the words around it.
TEST_F(JobLoop, IdsAndKindsFromTheServiceReachTheLogQuotedAndEscaped) {
  const struct {
    const char* name;
    std::string idJSON, kindJSON;  // as the service sends them
    std::string logged;            // the line's words for the job, as written
  } cases[] = {
      {"plain words", R"("j-1.a_b:c")", R"("ticket")", "trabajo j-1.a_b:c (ticket)"},
      {"terminal escape", R"("\u001b[2J\u001b]0;x\u0007")", R"("ticket")",
       R"(trabajo "\x1b[2J\x1b]0;x\a" (ticket))"},
      {"nul and bell", R"("a\u0000b\u0007")", R"("ticket")", R"(trabajo "a\x00b\a" (ticket))"},
      {"right-to-left override", R"("abc\u202edcba")", R"("ticket")",
       R"(trabajo "abc\u202edcba" (ticket))"},
      {"words of a line", R"("x (ticket) impreso: 1 bytes en 0 ms\n2026/01/01 y")", R"("ticket")",
       R"(trabajo "x (ticket) impreso: 1 bytes en 0 ms\n2026/01/01 y" (ticket))"},
      {"quotes and backslashes", R"("\"q\" \\")", R"("ticket")", R"(trabajo "\"q\" \\" (ticket))"},
      {"hostile kind", R"("k1")", R"("t\u001b[31m")", R"(trabajo k1 ("t\x1b[31m"))"},
  };
  std::string reply = R"({"jobs":[)";
  for (const auto& c : cases) {
    if (reply.back() != '[') reply += ",";
    reply += R"({"id":)" + c.idJSON + R"(,"kind":)" + c.kindJSON + R"(,"payload":")" +
             base64Encode("T") + R"("})";
  }
  reply += "]}";
  run(pollsThenQuit({answered(reply)}));

  ASSERT_EQ(printed().size(), std::size(cases));
  const std::string logged = logText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(test::occurrences(logged, " " + c.logged + " impreso: 1 bytes en 0 ms\n"), 1u)
        << logged;
  }
  // One line per job and nothing else: no id broke a line or wrote a control character.
  EXPECT_EQ(test::occurrences(logged, "\n"), std::size(cases)) << logged;
  for (char c : logged) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  EXPECT_EQ(logged.find("\u202e"), std::string::npos);
}

// A file of printed ids with an unreadable line and a last line cut short: the start says so in
// the log, keeps a copy of the file, and still knows the ids it could read.
TEST_F(JobLoop, ADamagedFileOfPrintedJobsAtStart) {
  auto line = [this](const std::string& id) {
    return Timestamp::local(clock->now()).rfc3339() + " " + base64Encode(id) + "\n";
  };
  const std::string damaged = line("a") + "basura\n" + line("b").substr(0, 9);
  {
    std::FILE* f = std::fopen(printedPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(damaged.data(), 1, damaged.size(), f);
    std::fclose(f);
  }
  run(pollsThenQuit({answered(jobsJSON({{"a", "A"}, {"b", "B"}}))}));

  EXPECT_EQ(printed(), std::vector<std::string>{"B"});
  EXPECT_EQ(paths("POST"), (std::vector<std::string>{jobResultPath("a"), jobResultPath("b")}));
  EXPECT_EQ(test::readWholeFile(printedPath + kPrintedJobsDamagedSuffix), damaged);
  EXPECT_EQ(idsOnDisk().size(), 2u);
  const std::string log = logText();
  EXPECT_EQ(test::occurrences(log, "trabajos impresos: se descarta la última línea de " +
                                       quote(printedPath) + ", a medio escribir\n"),
            1u);
  EXPECT_EQ(test::occurrences(log, "trabajos impresos: líneas ilegibles en " + quote(printedPath) +
                                       ": 1; se guarda una copia en " +
                                       quote(printedPath + kPrintedJobsDamagedSuffix) +
                                       " y se sigue con las demás\n"),
            1u);
}

// While the record of printed jobs cannot be kept, tickets are refused unprinted with the cause
// (printed, they could print again after a restart), and the panel and the status report show
// it; a start on a FIFO does not hang. Once the cause is gone the next ticket prints.
TEST_F(JobLoop, TicketsWaitWhileTheRecordOfPrintedJobsCannotBeKept) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string cause, userCause;
  } cases[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); },
       "read " + printedPath + ": is a directory", "Es una carpeta: " + printedPath},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "open " + printedPath + ": no es un fichero normal",
       "No es un fichero normal: " + printedPath},
      {"a dangling link",
       [](const std::string& p) { std::filesystem::create_symlink(p + "-nowhere", p); },
       "open " + printedPath + ": es un enlace simbólico",
       "Es un enlace simbólico: " + printedPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    c.make(printedPath);
    const std::string refusal = std::string(kJobsRecordRefusal) + c.userCause;
    std::optional<std::string> shownBetween, snapshotBetween;
    run(pollsThenQuit({answered(jobsJSON({{"j1", "J1"}})), [&] {
                         shownBetween = agent->app.jobsRecordError();
                         snapshotBetween = agent->app.stateJSON();
                         std::filesystem::remove(printedPath);
                         return Answer{{}, jobsJSON({{"j1", "J1 again"}, {"j2", "J2"}})};
                       }}));

    EXPECT_EQ(printed(), (std::vector<std::string>{"J1 again", "J2"}));
    std::vector<std::string> results;
    for (const Call& call : cloud->callsTo("POST", jobResultPath("j1")))
      results.push_back(call.body);
    JsonWriter w;
    w.beginObject().member("ok", false).member("error", kJobsRecordRefusal + c.cause).endObject();
    EXPECT_EQ(results, (std::vector<std::string>{w.str(), R"({"ok":true})"}));
    EXPECT_EQ(shownBetween, refusal);
    ASSERT_TRUE(snapshotBetween.has_value());
    JsonWriter printerJSON;
    // No check has run: only the record's problem is known of the printer.
    writeJSON(printerJSON, PrinterStatus{"", "", false, refusal});
    EXPECT_NE(snapshotBetween->find("\"printer\":" + printerJSON.str()), std::string::npos)
        << *snapshotBetween;
    EXPECT_EQ(agent->app.jobsRecordError(), "");
    EXPECT_EQ(idsOnDisk().size(), 2u);
  }
}

// The pin is stored, and on disk, before the jobs of the same answer run.
TEST_F(JobLoop, DrawerPinFromTheReply) {
  const struct {
    const char* name;
    int64_t stored;
    const char* sent;  // JSON; nullptr leaves "drawer_pin" out
    int64_t after;
    bool saved;
  } cases[] = {
      {"equal saves nothing", 1, "1", 1, false},
      {"different", 0, "1", 1, true},
      {"zero is a value", 1, "0", 0, true},
      {"null changes nothing", 1, "null", 1, false},
      {"absent changes nothing", 1, nullptr, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired(c.stored));
    std::optional<int64_t> pinAtJob, savedAtJob;
    run(pollsThenQuit({answered(jobsJSON({{"p", "x"}}, c.sent))}, [&](const Call& call) {
      if (call.path == jobResultPath("p")) {
        pinAtJob = agent->app.drawerPin();
        if (std::filesystem::exists(cfgPath)) savedAtJob = loadConfig(cfgPath).config.DrawerPin;
      }
      return Answer{};
    }));
    EXPECT_EQ(pinAtJob, c.after);
    EXPECT_EQ(savedAtJob, c.saved ? std::optional<int64_t>(c.after) : std::nullopt);
    EXPECT_EQ(agent->app.drawerPin(), c.after);
  }
}

// Unpaired, the loop waits 3 s at a time and asks the service nothing; a wake-up without a
// pairing only starts the next wait, a pairing makes it poll at once with the new token.
TEST_F(JobLoop, UnpairedItWaitsAndAPairingWakesIt) {
  makeAgent(unpaired());
  const auto start = clock->now();
  int waits = 0;
  clock->afterWait = [&] {
    ++waits;
    EXPECT_TRUE(cloud->calls().empty()) << "wait " << waits;
    if (waits == 2) agent->app.kick();  // a drawer opening
    if (waits == 4) {
      Error err = pair(agent->app, *cloud, life, "123456");
      EXPECT_TRUE(err.ok()) << err.text();
    }
  };
  run(pollsThenQuit({}, [](const Call& c) {
    if (c.path == "/api/pos-agent/pair") {
      return Answer{{},
                    R"({"token":"tok2","agent":{"id":"a1","name":"Caja 1"},"org":{"name":"T"}})"};
    }
    return Answer{Error::msg("no esperado: " + c.path)};
  }));

  EXPECT_EQ(inSeconds(clock->waits()), (std::vector<double>{3, 3, 3, 3}));
  // The second and the fourth wait ended at their wake-ups.
  EXPECT_EQ(clock->now() - start, 6s);
  EXPECT_EQ(paths(), (std::vector<std::string>{"/api/pos-agent/pair", kJobsPollPath}));
  EXPECT_EQ(pollTokens, std::vector<std::string>{"tok2"});
}

// A result post is tried up to three times, 1 s apart; a refused token stops the attempts at once
// (the next poll unpairs). Failed attempts are not logged (each ticket's line is all), and the
// next job waits for them.
TEST_F(JobLoop, ResultPostsAreTriedThreeTimes) {
  const Error fail = Error::msg("sin red");
  const struct {
    const char* name;
    std::vector<Error> attempts;  // the answers to r's result, in turn
    std::size_t posts;
    std::vector<double> pauses;  // seconds
  } cases[] = {
      {"taken at once", {Error()}, 1, {}},
      {"fails twice then is taken", {fail, fail, Error()}, 3, {1, 1}},
      {"fails three times and is dropped", {fail, fail, fail}, 3, {1, 1, 1}},
      {"a refused token stops at once", {errUnpaired}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    const std::string logBefore = logText();
    std::size_t attempt = 0;
    run(pollsThenQuit({answered(jobsJSON({{"r", "r"}, {"a", "a"}}))}, [&](const Call& call) {
      if (call.path == jobResultPath("r") && attempt < c.attempts.size()) {
        return Answer{c.attempts[attempt++]};
      }
      return Answer{};
    }));

    std::vector<std::string> want = {kJobsPollPath};
    for (std::size_t i = 0; i < c.posts; ++i) want.push_back(jobResultPath("r"));
    want.push_back(jobResultPath("a"));
    want.push_back(kJobsPollPath);
    EXPECT_EQ(paths(), want);
    EXPECT_EQ(inSeconds(clock->waits()), c.pauses);
    EXPECT_EQ(printed(), (std::vector<std::string>{"r", "a"}));
    const std::string logged = logText().substr(logBefore.size());
    EXPECT_EQ(test::occurrences(logged, "\n"), 2u) << logged;
    EXPECT_NE(logged.find(" trabajo r (ticket) impreso: 1 bytes en 0 ms\n"), std::string::npos);
    EXPECT_NE(logged.find(" trabajo a (ticket) impreso: 1 bytes en 0 ms\n"), std::string::npos);
    EXPECT_EQ(agent->app.token(), "tok");
    EXPECT_EQ(agent->app.connection().word, kConnOK);
  }
}

// A quit while a result is on its way does not call the post off: the ticket has printed, and a
// result lost now would print it again after the restart. Only the end of the grace does. The
// post is never tried again after the quit, and no later job of the answer runs.
TEST_F(JobLoop, AQuitDuringAResultPost) {
  const struct {
    const char* name;
    bool graceEnds;  // the quit's grace for results runs out while the post is on its way
    Error answer;    // the service's, when the post reaches it
    std::size_t reached;
  } cases[] = {
      {"the post goes out and is taken", false, Error(), 1},
      {"the post goes out, fails and is not tried again", false, Error::msg("sin red"), 1},
      {"the end of the grace calls the post off", true, Error(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    std::size_t reached = 0;
    during = [&](std::string_view path, const Context&) {
      if (path != jobResultPath("q1")) return;
      life.cancel();
      if (c.graceEnds) work->cutResults();
    };
    run(pollsThenQuit({answered(jobsJSON({{"q1", "q1"}, {"q2", "q2"}, {"q3", "q3"}}))},
                      [&](const Call& call) {
                        if (call.path == jobResultPath("q1")) ++reached;
                        return call.path == jobResultPath("q1") ? Answer{c.answer} : Answer{};
                      }));
    during = nullptr;

    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(paths(), (std::vector<std::string>{kJobsPollPath, jobResultPath("q1")}));
    EXPECT_EQ(printed(), std::vector<std::string>{"q1"});
    EXPECT_TRUE(clock->waits().empty());
    EXPECT_EQ(agent->app.recent().size(), 1u);
  }
}

// A quit during one of the loop's waits ends the loop there, asking and saying nothing more.
TEST_F(JobLoop, AQuitDuringAWaitEndsTheLoopQuietly) {
  const struct {
    const char* name;
    Config cfg;
    std::vector<Poll> polls;
    std::vector<double> waits;  // seconds; the quit comes during the last
    std::vector<std::string> paths;
  } cases[] = {
      {"the unpaired wait", unpaired(), {}, {3}, {}},
      {"the back-off after a failed poll", paired(), {failed()}, {2}, {kJobsPollPath}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(c.cfg);
    std::string logAtQuit;
    clock->afterWait = [&] {
      logAtQuit = logText();
      life.cancel();
    };
    run(pollsThenQuit(c.polls));
    EXPECT_EQ(inSeconds(clock->waits()), c.waits);
    EXPECT_EQ(paths(), c.paths);
    EXPECT_EQ(logText(), logAtQuit);
  }
}

// A job whose context ends while it waits for the printer is neither printed nor reported: the
// service keeps it for after the restart.
TEST_F(JobLoop, AJobCalledOffBeforeItPrintsPostsNothing) {
  const struct {
    const char* name;
    Context ctx;
  } cases[] = {
      {"cancelled",
       [] {
         Context c = Context::background().withCancel();
         c.cancel();
         return c;
       }()},
      {"past its deadline", Context::background().withTimeout(0s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    makeAgent(paired());
    build(pollsThenQuit({}));
    work->runJob(c.ctx, "c1", "ticket", base64Encode("x"));
    EXPECT_TRUE(printed().empty());
    EXPECT_TRUE(cloud->calls().empty());
    EXPECT_TRUE(agent->app.recent().empty());
    EXPECT_TRUE(work->doneIDs().empty());
    EXPECT_FALSE(std::filesystem::exists(printedPath));
  }
  EXPECT_EQ(test::occurrences(logText(), "falló"), 0u);
}

// The drawer openings go up after every answered poll until the service takes them; a failing
// upload is logged once per run of failures.
TEST_F(JobLoop, DrawerUploadFailuresAreLoggedOncePerStreak) {
  const DrawerLog first{Timestamp{1, 0, 0}, "primera"};
  const DrawerLog second{Timestamp{2, 0, 0}, "segunda"};
  Config cfg = paired();
  cfg.PendingDrawerLogs = {first};
  makeAgent(cfg);
  const Error answers[] = {Error::msg("sin red"), Error::msg("sin red"), Error(),
                           Error::msg("sin red")};
  std::size_t upload = 0;
  run(pollsThenQuit({answered(), answered(), answered(),
                     [&] {
                       agent->app.updateConfig(
                           [&](Config& c) { c.PendingDrawerLogs.push_back(second); });
                       return Answer{};
                     }},
                    [&](const Call& call) {
                      if (call.path != "/api/pos-agent/drawer-log") return Answer{};
                      return Answer{answers[upload++]};
                    }));

  std::vector<std::string> bodies;
  for (const Call& c : cloud->callsTo("POST", "/api/pos-agent/drawer-log"))
    bodies.push_back(c.body);
  const std::string one = drawerLogBody({first}), two = drawerLogBody({second});
  EXPECT_EQ(bodies, (std::vector<std::string>{one, one, one, two}));
  EXPECT_EQ(test::occurrences(logText(), "subir aperturas del cajón: sin red\n"), 2u);
  EXPECT_EQ(agent->app.config().PendingDrawerLogs, std::vector<DrawerLog>{second});
}

// A printer that holds every ticket whose bytes begin with "HOLD" (as one out of paper would)
// until the test gives the paper back, and prints the others at once. A stop wakes it.
class HoldingPort final : public PrinterPort {
 public:
  HoldingPort() : paper_(::eventfd(0, EFD_CLOEXEC)) {}
  ~HoldingPort() override { ::close(paper_); }
  Error write(const std::string&, std::string_view, std::string_view) override { return {}; }
  PrintOutcome print(const std::string& target, std::string_view document, std::string_view,
                     DocumentWatch& watch) override {
    if (document.starts_with("HOLD")) {
      watch.held(PrinterStatus{target, "file", false, "Sin papel"}, Error::msg(kNoPaperError));
      pollfd p[2] = {{paper_, POLLIN, 0}, {watch.wakeFd(), POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      if (p[0].revents == 0) return PrintOutcome{Error::msg(kNotFinishedError), true, false};
      watch.going(PrinterStatus{target, "file", true, "Lista"});
    }
    std::lock_guard lock(mu_);
    printed_.emplace_back(document);
    return PrintOutcome{{}, true, true};
  }
  PrinterStatus check(const std::string& target) override {
    return PrinterStatus{target, "file", true, "Lista"};
  }
  void paperBack() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(paper_, &one, sizeof one);
  }
  std::vector<std::string> printed() {
    std::lock_guard lock(mu_);
    return printed_;
  }

 private:
  const int paper_;
  std::mutex mu_;
  std::vector<std::string> printed_;
};

// A ticket the printer holds does not hold the loop: it shows as waiting, later jobs get the
// printer's word at once and print nothing, the service sending it again gets no second copy,
// and its result goes out when the printer has printed it.
TEST_F(JobLoop, AHeldTicketHoldsNothingElseAndIsReportedWhenItPrints) {
  auto holding = std::make_shared<HoldingPort>();
  agent = std::make_unique<test::AgentParts>(test::settingsIn(dir), paired(), holding);
  std::vector<JobLog> whileHeld;
  std::mutex resultMu;
  std::condition_variable resultCv;
  auto resultFor = [&](const std::string& id) { return cloud->callsTo("POST", jobResultPath(id)); };
  run(pollsThenQuit({answered(jobsJSON({{"held", "HOLD one"}, {"next", "two"}})),
                     answered(jobsJSON({{"held", "HOLD one"}, {"later", "three"}})),
                     [&] {
                       whileHeld = agent->app.recent();
                       holding->paperBack();
                       // The result comes from the loop's other thread; the poll waits for it.
                       std::unique_lock lock(resultMu);
                       resultCv.wait_for(lock, 10s, [&] { return !resultFor("held").empty(); });
                       return Answer{};
                     }},
                    [&](const Call& c) {
                      if (c.path == jobResultPath("held")) {
                        std::lock_guard lock(resultMu);
                        resultCv.notify_all();
                      }
                      return Answer{};
                    }));

  EXPECT_EQ(holding->printed(), std::vector<std::string>{"HOLD one"});
  const std::string refused = R"({"ok":false,"error":"la impresora no tiene papel"})";
  ASSERT_EQ(1u, resultFor("next").size());
  EXPECT_EQ(refused, resultFor("next")[0].body);
  ASSERT_EQ(1u, resultFor("later").size());
  EXPECT_EQ(refused, resultFor("later")[0].body);
  ASSERT_EQ(1u, resultFor("held").size());
  EXPECT_EQ(R"({"ok":true})", resultFor("held")[0].body);
  // Polling went on while it was held.
  EXPECT_EQ(4u, cloud->callsTo("GET", kJobsPollPath).size());

  auto entryOf = [](const std::vector<JobLog>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const JobLog& e) { return e.ID == id; });
    return it == list.end() ? JobLog{} : *it;
  };
  EXPECT_EQ(kJobWaiting, entryOf(whileHeld, "held").State);
  const std::vector<JobLog> after = agent->app.recent();
  const JobLog done = entryOf(after, "held");
  EXPECT_TRUE(done.OK);
  EXPECT_EQ("", done.State);
  EXPECT_EQ(
      1, std::count_if(after.begin(), after.end(), [](const JobLog& e) { return e.ID == "held"; }));
  EXPECT_TRUE(work->doneIDs().contains("held"));
}

// A quit while a ticket is held ends the loop at once and reports nothing for it: its fate is
// not known.
TEST_F(JobLoop, AQuitWhileATicketIsHeld) {
  auto holding = std::make_shared<HoldingPort>();
  agent = std::make_unique<test::AgentParts>(test::settingsIn(dir), paired(), holding);
  run(pollsThenQuit({answered(jobsJSON({{"held", "HOLD one"}}))}));
  EXPECT_TRUE(cloud->callsTo("POST", jobResultPath("held")).empty());
  EXPECT_FALSE(work->doneIDs().contains("held"));
}

}  // namespace
}  // namespace nubo
