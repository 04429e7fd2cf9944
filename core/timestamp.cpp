/*
 * Converts between system_clock time points, Timestamp records and RFC 3339 text. A record holds
 * the UTC instant; rfc3339 adds the offset to get wall-clock time and splits that into fields, and
 * parse does the reverse, subtracting the offset it read. Offsets are cut to whole minutes both
 * when a local time is stamped and when text is written, so the two directions agree.
 */
#include "core/timestamp.h"

#include <algorithm>
#include <ctime>

namespace nubo {

using namespace std::chrono;

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kMaxOffsetMinutes = 23 * 60 + 59;
// The wall-clock range that RFC 3339's four-digit years can name, in seconds from the epoch.
constexpr int64_t kFirstWallSecond =
    sys_days(year(0) / January / 1).time_since_epoch().count() * kSecondsPerDay;
constexpr int64_t kLastWallSecond =
    sys_days(year(9999) / December / 31).time_since_epoch().count() * kSecondsPerDay +
    kSecondsPerDay - 1;

// In whole minutes, as RFC 3339 writes it: local mean time in old zone rules has seconds in its
// offset, and a time stamped with one would not read back as the same time.
int localOffset(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<int>(tm.tm_gmtoff / 60 * 60);
}

void append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Refuses signs and blanks as well as input that is too short, and leaves out untouched on
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Timestamp Timestamp::now() {
  return local(system_clock::now());
}

Timestamp Timestamp::local(system_clock::time_point t) {
  // Rounds towards the past, so frac is not negative before 1970 either: -1 ns becomes second -1
  // and 999,999,999 ns.
  auto whole = floor<seconds>(t);
  auto frac = duration_cast<nanoseconds>(t - whole);
  return Timestamp{whole.time_since_epoch().count(), static_cast<int32_t>(frac.count()),
                   localOffset(t)};
}

LocalFields localFields(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string Timestamp::rfc3339() const {
  int offsetMinutes = std::clamp(offsetSeconds / 60, -kMaxOffsetMinutes, kMaxOffsetMinutes);
  int64_t wall;
  // The sum can overflow only when both terms have the same sign, so the sign of unixSeconds tells
  // which end was passed; the range check below then brings the extreme value to year 0000 or
  // 9999.
  if (__builtin_add_overflow(unixSeconds, int64_t{offsetMinutes} * 60, &wall)) {
    wall = unixSeconds < 0 ? INT64_MIN : INT64_MAX;
  }
  long long frac = std::clamp<int32_t>(nanos, 0, 999'999'999);
  if (wall < kFirstWallSecond) {
    wall = kFirstWallSecond;
    frac = 0;
  } else if (wall > kLastWallSecond) {
    wall = kLastWallSecond;
    frac = 999'999'999;
  }
  int64_t day = wall / kSecondsPerDay;
  int64_t inDay = wall % kSecondsPerDay;
  // Division rounds towards zero, so times before 1970 may need one day taken back: wall -1 gives
  // day 0 and second -1, corrected to day -1 and second 86,399, which is 1969-12-31T23:59:59.
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --day;
  }
  year_month_day ymd{sys_days(days(day))};
  hh_mm_ss<seconds> hms{seconds(inDay)};

  std::string out;
  int y = static_cast<int>(ymd.year());
  append2(out, y / 100);
  append2(out, y % 100);
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.month())));
  out.push_back('-');
  append2(out, static_cast<int>(static_cast<unsigned>(ymd.day())));
  out.push_back('T');
  append2(out, static_cast<int>(hms.hours().count()));
  out.push_back(':');
  append2(out, static_cast<int>(hms.minutes().count()));
  out.push_back(':');
  append2(out, static_cast<int>(hms.seconds().count()));
  if (frac > 0) {
    // Nine digits are filled in from the right: 120,000,000 gives "120000000", then "12". Since
    // frac is above 0, the trimming stops at a nonzero digit.
    std::string f(9, '0');
    for (int i = 8; i >= 0; --i) {
      f[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (f.back() == '0') f.pop_back();
    out.push_back('.');
    out += f;
  }
  if (offsetMinutes == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offsetMinutes < 0 ? '-' : '+');
    int minutes = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    append2(out, minutes / 60);
    out.push_back(':');
    append2(out, minutes % 60);
  }
  return out;
}

std::optional<Timestamp> Timestamp::parse(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test comes before the first direct index; 20 characters are the date and time plus
  // at least a zone letter.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;

  std::size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" leaves n at 1 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (; n < 9; ++n) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  int64_t wall =
      sys_days(ymd).time_since_epoch().count() * kSecondsPerDay + h * 3600 + mi * 60 + se;
  // Clocks east of UTC read later, so the offset is taken off: 09:07:03+01:00 is stored as
  // 08:07:03 UTC with offset 3600.
  return Timestamp{wall - offset, static_cast<int32_t>(frac), offset};
}

}  // namespace nubo
