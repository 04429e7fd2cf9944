// The process-wide log. One line per entry: "YYYY/MM/DD hh:mm:ss message". Lines from several
// threads never interleave: each line goes out in a single write under one lock, and the log file
// is moved aside only under that lock, between whole lines.
//
// logf() fills placeholders in order: %s and %d print the argument's ordinary text, %v likewise
// (an Error prints its text, with its plain Spanish wording beside it when it has one), %q
// prints it between double quotes with backslash escapes, %% is a percent sign. Whatever the
// placeholders bring, a written line holds no control or invisible character: those are escaped.
#pragma once

#include <cstddef>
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

// An identifier that came from outside (a job's id, its kind), for a log line: as it is when it is
// a plain word (letters, digits and - _ . : / @ + = ~), quoted as by quote() otherwise, so that
// no id can pass for the words around it.
std::string word(std::string_view text);

// The size past which the log file moves aside (see Logger::setFile).
inline constexpr std::size_t logFileLimit = std::size_t{1} << 20;

class Logger {
 public:
  // Sends every later line to the file at path, opened for appending and created with mode 0600
  // when missing. When a line would take the file past maxBytes, the file is first renamed to
  // path + ".1", replacing an older one, and the line starts a fresh file (a single line longer
  // than maxBytes still goes whole into it). Returns false, and the log stays where it was, when
  // path cannot be opened.
  static bool setFile(const std::string& path, std::size_t maxBytes = logFileLimit);
  // Sends every later line to fd, with no size limit; -1 goes back to standard error. The logger
  // never closes fd.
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
  return e.logText();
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
