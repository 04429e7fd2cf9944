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
  auto base = sys_days(2025y / March / 5) + 8h + 7min + 3s;  // UTC
  const Case cases[] = {
      {"utc no fraction", {base, 0}, "2025-03-05T08:07:03Z"},
      {"trailing zeros dropped", {base + 120ms, 0}, "2025-03-05T08:07:03.12Z"},
      {"nanoseconds", {base + 123456789ns, 0}, "2025-03-05T08:07:03.123456789Z"},
      {"east offset", {base, 3600}, "2025-03-05T09:07:03+01:00"},
      {"west offset crosses the day", {base, -9 * 3600 - 1800}, "2025-03-04T22:37:03-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.t.rfc3339());
    auto back = Timestamp::parse(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(c.t, *back);  // the offset survives a round trip
  }
}

TEST(Timestamp, RejectsWhatIsNotRfc3339) {
  for (const char* bad : {"", "2025-03-05", "2025-03-05 08:07:03Z", "2025-03-05T08:07:03",
                          "2025-02-30T08:07:03Z", "2025-03-05T24:00:00Z", "2025-03-05T08:07:03.Z",
                          "2025-03-05T08:07:03+0100", "2025-03-05T08:07:03Zjunk", "yesterday"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Timestamp::parse(bad).has_value());
  }
}

TEST(Timestamp, NowUsesTheLocalOffset) {
  setenv("TZ", "Europe/Madrid", 1);
  tzset();
  auto winter = sys_days(2026y / January / 10) + 12h;
  auto summer = sys_days(2026y / July / 10) + 12h;
  EXPECT_EQ(3600, Timestamp::local(winter).offsetSeconds);
  EXPECT_EQ(7200, Timestamp::local(summer).offsetSeconds);
  EXPECT_EQ("2026-07-10T14:00:00+02:00", Timestamp::local(summer).rfc3339());
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace nubo
