// A point in time together with the zone offset it is shown in, written and read as RFC 3339 text
// with the fraction of the second ("2026-12-15T10:04:05.123+01:00"). A time read from the
// configuration file keeps its own offset when it is written again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace nubo {

struct Timestamp {
  std::chrono::system_clock::time_point at{};
  int offsetSeconds = 0;  // east of UTC

  // Now, in the local time zone.
  static Timestamp now();
  // The given instant shown in the local time zone.
  static Timestamp local(std::chrono::system_clock::time_point t);

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for a zero offset.
  std::string rfc3339() const;
  // Parses the form rfc3339() writes (any fraction length, "Z" or ±hh:mm).
  static std::optional<Timestamp> parse(std::string_view text);

  bool operator==(const Timestamp&) const = default;
};

// The local wall-clock fields of t (for the log line and the ticket date).
struct LocalFields {
  int year, month, day, hour, minute, second;
};
LocalFields localFields(std::chrono::system_clock::time_point t);

}  // namespace nubo
