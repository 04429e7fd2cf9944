/*
 * Checks that Timestamp writes the expected RFC 3339 text and reads it back as the same record,
 * offset included, from year 0000 to 9999, and that parse refuses malformed text. The table-driven
 * tests use SCOPED_TRACE so that a failure names its case. The last two set TZ for the whole
 * process and call tzset so that the C library takes it up, then unset it for whatever runs next.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

using namespace std::chrono;

TEST(Timestamp, WritesFractionAndOffset) {
  struct Case {
    const char* name;
    Timestamp t;
    std::string text;
  };
  const int64_t base = (sys_days(2025y / March / 5) + 8h + 7min + 3s).time_since_epoch().count();
  // The west case goes back past midnight: 08:07:03 less 9 h 30 min is 22:37:03 on 4 March.
  const Case cases[] = {
      {"utc no fraction", {base, 0, 0}, "2025-03-05T08:07:03Z"},
      {"trailing zeros dropped", {base, 120'000'000, 0}, "2025-03-05T08:07:03.12Z"},
      {"nanoseconds", {base, 123'456'789, 0}, "2025-03-05T08:07:03.123456789Z"},
      {"east offset", {base, 0, 3600}, "2025-03-05T09:07:03+01:00"},
      {"west offset crosses the day", {base, 0, -9 * 3600 - 1800}, "2025-03-04T22:37:03-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.t.rfc3339());
    auto back = Timestamp::parse(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.t, *back);  // the offset survives a round trip
  }
}

// Goes from text to record to text to record. The rewritten text is compared with written rather
// than with the input, because some inputs have another spelling; the two records must be equal,
// so the rewriting loses nothing.
TEST(Timestamp, EveryYearAndOffsetComesBackAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;  // the writer's own form of the same time
  };
  // The offset cases at both ends show that the limits apply to wall-clock time:
  // 0000-01-01T00:00:00+23:59 falls in the year before 0000 in UTC, yet its text fits and must be
  // kept.
  const Case cases[] = {
      {"first instant of year 0000", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"year 0000 is a leap year", "0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z"},
      {"year 0000 east of UTC falls before it in UTC", "0000-01-01T00:00:00+23:59",
       "0000-01-01T00:00:00+23:59"},
      {"year 0001", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"before 64-bit nanoseconds begin", "1677-09-21T00:12:43Z", "1677-09-21T00:12:43Z"},
      {"last nanosecond before the epoch", "1969-12-31T23:59:59.999999999Z",
       "1969-12-31T23:59:59.999999999Z"},
      {"before the epoch west of UTC", "1969-12-31T20:00:00.5-04:00",
       "1969-12-31T20:00:00.5-04:00"},
      {"the epoch", "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"one nanosecond after the epoch", "1970-01-01T00:00:00.000000001Z",
       "1970-01-01T00:00:00.000000001Z"},
      {"leap day", "2024-02-29T23:59:59.25+05:45", "2024-02-29T23:59:59.25+05:45"},
      {"after 64-bit nanoseconds end", "2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z"},
      {"last instant of year 9999", "9999-12-31T23:59:59.999999999Z",
       "9999-12-31T23:59:59.999999999Z"},
      {"year 9999 west of UTC falls after it in UTC", "9999-12-31T23:59:59.999999999-23:59",
       "9999-12-31T23:59:59.999999999-23:59"},
      {"trailing fraction zeros dropped", "2026-12-15T10:04:05.500+01:00",
       "2026-12-15T10:04:05.5+01:00"},
      {"all-zero fraction dropped", "2026-12-15T10:04:05.000000000Z", "2026-12-15T10:04:05Z"},
      {"zero offset written as Z", "2026-12-15T10:04:05+00:00", "2026-12-15T10:04:05Z"},
      {"negative zero offset written as Z", "2026-12-15T10:04:05-00:00", "2026-12-15T10:04:05Z"},
      {"digits past the ninth are cut", "2026-12-15T10:04:05.1234567899Z",
       "2026-12-15T10:04:05.123456789Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Timestamp::parse(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(c.written, t->rfc3339());
    auto again = Timestamp::parse(t->rfc3339());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*t, *again);
  }
}

TEST(Timestamp, RejectsWhatIsNotRfc3339) {
  // The entries break different rules: "2025-03-05T08:07:03" has 19 characters and no zone,
  // "+0100" lacks the colon, 1900 is not a leap year, and "10000-01-01" has a digit where the
  // first dash must stand.
  for (const char* bad :
       {"", "2025-03-05", "2025-03-05 08:07:03Z", "2025-03-05T08:07:03", "2025-02-30T08:07:03Z",
        "2025-03-05T24:00:00Z", "2025-03-05T08:07:03.Z", "2025-03-05T08:07:03+0100",
        "2025-03-05T08:07:03Zjunk", "yesterday", "2016-12-31T23:59:60Z", "1900-02-29T00:00:00Z",
        "10000-01-01T00:00:00Z", "-001-01-01T00:00:00Z", "2025-03-05T08:07:03+24:00",
        "2025-03-05T08:07:03-23:60", "2025-03-05t08:07:03z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Timestamp::parse(bad).has_value());
  }
}

TEST(Timestamp, EqualMeansSameInstantAndOffset) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // The offset decides only between equal instants: 11:04:05+01:00 and 10:04:05Z are the same
  // moment, and 3600 sorts after 0. In the case after it, 11:00:00+02:00 is 09:00 UTC and so comes
  // before 10:30, despite its later clock time.
  const Case cases[] = {
      {"same text", "2026-12-15T10:04:05.123456789+01:00", "2026-12-15T10:04:05.123456789+01:00",
       0},
      {"zero offset spelt two ways", "2026-12-15T10:04:05Z", "2026-12-15T10:04:05+00:00", 0},
      {"one nanosecond apart", "2026-12-15T10:04:05.000000001Z", "2026-12-15T10:04:05Z", 1},
      {"same instant, other offset", "2026-12-15T11:04:05+01:00", "2026-12-15T10:04:05Z", 1},
      {"earlier instant in a later wall time", "2026-12-15T11:00:00+02:00", "2026-12-15T10:30:00Z",
       -1},
      {"year 0000 before year 9999", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", -1},
      {"before the epoch", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.25Z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Timestamp::parse(c.a);
    auto b = Timestamp::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(c.order == 0, *a == *b);
    EXPECT_EQ(c.order < 0, *a < *b);
    EXPECT_EQ(c.order > 0, *a > *b);
  }
}

TEST(Timestamp, WriterOutputAlwaysParses) {
  struct Case {
    const char* name;
    Timestamp t;
    const char* text;
  };
  // Built field by field, since parse cannot yield such records. INT64_MAX plus an hour overflows
  // and is written as the last instant of year 9999, with a full fraction although nanos is 0; an
  // offset of three days is cut to 23:59, which puts second 0 at 23:59:00.
  const Case cases[] = {
      {"earliest record", {INT64_MIN, 0, 0}, "0000-01-01T00:00:00Z"},
      {"latest record", {INT64_MAX, 999'999'999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {"latest record, east offset", {INT64_MAX, 0, 3600}, "9999-12-31T23:59:59.999999999+01:00"},
      {"offset past a day", {0, 0, 3 * 86400}, "1970-01-01T23:59:00+23:59"},
      // Local mean time of old zone rules has seconds in its offset; the text keeps the instant.
      {"offset with seconds", {0, 0, -(3600 + 44)}, "1969-12-31T23:00:00-01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.t.rfc3339());
    // Only parsing is asked for, not equality: a time or offset brought into range is no longer
    // the one in the record.
    EXPECT_TRUE(Timestamp::parse(c.t.rfc3339()).has_value());
  }
}

TEST(Timestamp, LocalSplitsInstantsBeforeTheEpoch) {
  setenv("TZ", "UTC", 1);
  tzset();
  // Rounding towards zero would give second 0 and a negative fraction instead of the pair expected
  // below.
  Timestamp t = Timestamp::local(system_clock::time_point(-1ns));
  EXPECT_EQ(-1, t.unixSeconds);
  EXPECT_EQ(999'999'999, t.nanos);
  EXPECT_EQ("1969-12-31T23:59:59.999999999Z", t.rfc3339());
  unsetenv("TZ");
  tzset();
}

TEST(Timestamp, NowUsesTheLocalOffset) {
  // Needs the system's zone data for this name: one hour ahead of UTC in winter and two in summer,
  // so 12:00 UTC in July reads 14:00.
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  auto winter = sys_days(2026y / January / 10) + 12h;
  auto summer = sys_days(2026y / July / 10) + 12h;
  EXPECT_EQ(3600, Timestamp::local(winter).offsetSeconds);
  EXPECT_EQ(7200, Timestamp::local(summer).offsetSeconds);
  EXPECT_EQ("2026-07-10T14:00:00+02:00", Timestamp::local(summer).rfc3339());
  // Madrid kept local mean time, 14 min 44 s behind UTC, until 1901: the offset keeps whole
  // minutes so the time reads back as it was stamped.
  Timestamp old = Timestamp::local(sys_days(1900y / June / 1) + 12h);
  // The offset of -884 s is cut towards zero to -840, so 12:00 UTC is written as 11:46:00-00:14.
  EXPECT_EQ(-14 * 60, old.offsetSeconds);
  EXPECT_EQ(old, Timestamp::parse(old.rfc3339()));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nubo
