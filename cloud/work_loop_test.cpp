#include "cloud/work_loop.h"

#include <gtest/gtest.h>

#include "cloud/heartbeat.h"
#include "core/app.h"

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

TEST(StatusReportBody, SendsNoKind) {
  PrinterStatus p{"/dev/usb/lp0", "file", true, "Lista"};
  EXPECT_EQ(statusReportBody(p, "caja1"),
            R"({"printer_name":"/dev/usb/lp0","printer_ok":true,"printer_detail":"Lista",)"
            R"("version":"0.1.1","host_name":"caja1"})");
}

TEST(NextBeat, KeepsTheGridAndDropsMissedBeats) {
  using namespace std::chrono_literals;
  const auto t0 = Context::Clock::time_point{} + 1000s;
  const struct {
    const char* name;
    Context::Clock::duration sinceStart;
    Context::Clock::duration next;
  } cases[] = {
      {"at the start", 0s, 30s},  {"just after the start", 1ms, 30s}, {"on a beat", 30s, 60s},
      {"a late cycle", 31s, 60s}, {"three beats missed", 125s, 150s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nextBeat(t0, 30s, t0 + c.sinceStart), t0 + c.next);
  }
}

}  // namespace
}  // namespace nubo
