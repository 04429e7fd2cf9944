// Times as the configuration file and the service carry them. The input is read as text; a time
// that parses must be printed so that parsing the print gives the same time and offset back,
// since every pending drawer opening goes through that round trip at each save and load. The
// first eight bytes also pick an instant between 1900 and 2200 that is shown in a zone with
// daylight saving, as the agent stamps its own events, and that too must survive the trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "core/timestamp.h"

namespace {

using namespace std::chrono;

void roundTrip(const nubo::Timestamp& t, const std::string& source) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  const std::string printed = t.rfc3339();
  auto back = nubo::Timestamp::parse(printed);
  if (!back) broken("a printed time does not parse", source + " printed as " + shown(printed));
  if (!(*back == t)) {
    broken("a printed time parses as another time",
           source + " printed as " + shown(printed) + ", read back as " + shown(back->rfc3339()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A rule rather than a zone file: no time zone data needs to be installed.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = nubo::Timestamp::parse(text)) roundTrip(*t, nubo::fuzz::shown(text));

  if (size >= 8) {
    uint64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    constexpr int64_t lo =
        duration_cast<nanoseconds>(sys_days(1900y / January / 1).time_since_epoch()).count();
    constexpr int64_t hi =
        duration_cast<nanoseconds>(sys_days(2200y / January / 1).time_since_epoch()).count();
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    const int64_t ns = static_cast<int64_t>(static_cast<uint64_t>(lo) + raw % span);
    system_clock::time_point at{duration_cast<system_clock::duration>(nanoseconds(ns))};
    roundTrip(nubo::Timestamp::local(at), "local time " + std::to_string(ns) + " ns");
  }
  return 0;
}
