// A point in time together with the zone offset it is shown in, written and read as RFC 3339 text
// with the fraction of the second ("2026-12-15T10:04:05.123+01:00"). A time read from the
// configuration file keeps its own offset when it is written again.
//
// The instant is held as whole seconds and nanoseconds since the Unix epoch rather than as a
// system_clock time point: 64-bit nanoseconds only reach from 1677 to 2262, and a file edited by
// hand may hold any year from 0000 to 9999.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nubo {

struct Timestamp {
  int64_t unixSeconds = 0;  // whole seconds since 1970-01-01T00:00:00Z, negative before it
  int32_t nanos = 0;        // 0 to 999,999,999, after unixSeconds
  int offsetSeconds = 0;    // east of UTC

  // Now, in the local time zone.
  static Timestamp now();
  // The given instant shown in the local time zone.
  static Timestamp local(std::chrono::system_clock::time_point t);

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset.
  // The offset is written in whole minutes and the wall-clock time follows the offset written,
  // so the text always names the instant held. Outside years 0000 to 9999 of wall-clock time
  // (only a record made field by field can be there) the nearest time that fits is written.
  std::string rfc3339() const;
  // Parses the form rfc3339() writes (any fraction length, digits past the ninth cut off, "Z" or
  // ±hh:mm, years 0000 to 9999); a 60th second is refused.
  static std::optional<Timestamp> parse(std::string_view text);

  // Equal means the same instant shown in the same offset. Earlier instants order first; the same
  // instant in two offsets orders by offset, so the order agrees with equality.
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// The local wall-clock fields of t (for the log line and the ticket date).
struct LocalFields {
  int year, month, day, hour, minute, second;
};
LocalFields localFields(std::chrono::system_clock::time_point t);

}  // namespace nubo
