// The process-wide log. One line per entry: "YYYY/MM/DD hh:mm:ss message". Lines from several
// threads never interleave: each line goes out in a single write under one lock.
//
// logf() fills placeholders in order: %s and %d print the argument's ordinary text, %v likewise
// (an Error prints its text), %q prints it between double quotes with backslash escapes, %% is a
// percent sign.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace nubo {

// Double-quoted text with backslash escapes for quotes, backslashes and non-printable
// characters; printable characters, non-ASCII letters included, stay as they are.
std::string quote(std::string_view text);

class Logger {
 public:
  // Sends every later line to fd (the log file); -1 goes back to standard error.
  static void setFd(int fd);
  // Writes one entry, stamped with the local time now.
  static void line(std::string_view message);
  // The entry as it would be written at the given moment (for tests).
  static std::string format(std::string_view message, int64_t unixSeconds);
};

namespace logdetail {
inline std::string text(std::string_view s) {
  return std::string(s);
}
inline std::string text(const std::string& s) {
  return s;
}
inline std::string text(const char* s) {
  return s;
}
inline std::string text(const Error& e) {
  return e.text();
}
template <typename T>
requires std::is_integral_v<T> std::string text(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}
std::string fill(std::string_view fmt, const std::vector<std::string>& args);
}  // namespace logdetail

template <typename... Args>
std::string sformat(std::string_view fmt, const Args&... args) {
  return logdetail::fill(fmt, {logdetail::text(args)...});
}

template <typename... Args>
void logf(std::string_view fmt, const Args&... args) {
  Logger::line(sformat(fmt, args...));
}

}  // namespace nubo
