#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/mutex.h"
#include "core/timestamp.h"
#include "core/utf8.h"

namespace nubo {

namespace {

// Where lines go.
struct Sink {
  int fd = -1;  // -1 means standard error
  bool ownsFd = false;
  std::string path;  // empty: fd came from setFd and is never moved aside
  std::size_t maxBytes = 0;
};

Mutex logMu;
Sink sink GUARDED_BY(logMu);

int openLogFile(const std::string& path) {
  // A link in the log's place is never written through: the log then stays where it was.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void replaceSinkLocked(Sink next) REQUIRES(logMu) {
  if (sink.ownsFd) ::close(sink.fd);
  sink = std::move(next);
}

// Moves the log file aside when a line of lineSize bytes would take it past its limit; for a sink
// with a path.
void rotateIfFullLocked(std::size_t lineSize) REQUIRES(logMu) {
  // The descriptor's own size also counts lines that another process appended: a second start
  // logs its start line here before it finds the port taken.
  struct stat mine;
  if (::fstat(sink.fd, &mine) != 0) return;
  auto size = static_cast<std::size_t>(mine.st_size);
  if (size == 0 || size + lineSize <= sink.maxBytes) return;
  // When the file at path is no longer this descriptor's, another process has moved it aside
  // already (or an earlier reopening failed): only reopening is left, and the older file stays.
  struct stat atPath;
  bool stillAtPath = ::stat(sink.path.c_str(), &atPath) == 0 && atPath.st_dev == mine.st_dev &&
                     atPath.st_ino == mine.st_ino;
  if (stillAtPath && ::rename(sink.path.c_str(), (sink.path + ".1").c_str()) != 0) {
    // A folder that refuses the rename: start the same file over, so the limit holds anyway.
    int truncated = ::ftruncate(sink.fd, 0);
    (void)truncated;
    return;
  }
  int fd = openLogFile(sink.path);
  // Without a fresh file the lines go on into the moved one; the next line tries again.
  if (fd < 0) return;
  ::close(sink.fd);
  sink.fd = fd;
}

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  if (c >= 0x80 && c <= 0xa0) return false;  // C1 controls and the no-break space
  if (c == 0xad) return false;               // soft hyphen
  if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f) return false;
  if (c == 0x1680 || c == 0x180e) return false;
  if (c >= 0x2000 && c <= 0x200f) return false;  // spaces of other widths, zero-width marks
  if (c >= 0x2028 && c <= 0x202f) return false;  // separators, bidi controls
  if (c >= 0x205f && c <= 0x206f) return false;
  if (c == 0x3000 || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return false;
  if ((c & 0xfffe) == 0xfffe) return false;      // non-characters
  if (c >= 0xe000 && c <= 0xf8ff) return false;  // private use
  if (c >= 0xf0000) return false;
  if (c >= 0xe0000 && c <= 0xe007f) return false;  // tags
  return true;
}

const char kEscapeHex[] = "0123456789abcdef";

void appendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kEscapeHex[(v >> (4 * i)) & 0xf]);
}

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string stamp(int64_t unixSeconds) {
  LocalFields f = localFields(std::chrono::system_clock::from_time_t(unixSeconds));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", f.year, f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

}  // namespace

namespace {

// Appends s with every character that is not printable written as an escape (\n, \x1b, \u202e;
// a byte that is not UTF-8 as \xff). With inQuotes, quotes and backslashes are escaped too, so
// that the text reads back unambiguously between double quotes.
void appendEscaped(std::string& out, std::string_view s, bool inQuotes) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = decodeUtf8(s.substr(i));
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += inQuotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += inQuotes ? "\\\\" : "\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          appendHex(out, cp, 2);
        } else if (cp < 0x10000) {
          out += "\\u";
          appendHex(out, cp, 4);
        } else {
          out += "\\U";
          appendHex(out, cp, 8);
        }
    }
    i += len;
  }
}

// What an identifier may hold and still be written bare: nothing that could pass for the words
// around it.
bool plainWord(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.' || c == ':' || c == '/' || c == '@' ||
                    c == '+' || c == '=' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string word(std::string_view s) {
  return plainWord(s) ? std::string(s) : quote(s);
}

std::string logdetail::fill(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%' || i + 1 == fmt.size()) {
      out.push_back(fmt[i]);
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const std::string& arg = args[next++];
    out += verb == 'q' ? quote(arg) : arg;
  }
  return out;
}

bool Logger::setFile(const std::string& path, std::size_t maxBytes) {
  int fd = openLogFile(path);
  if (fd < 0) return false;
  MutexLock lock(logMu);
  replaceSinkLocked(Sink{fd, true, path, maxBytes});
  return true;
}

void Logger::setFd(int fd) {
  MutexLock lock(logMu);
  replaceSinkLocked(Sink{fd, false, "", 0});
}

std::string Logger::format(std::string_view message, int64_t unixSeconds) {
  std::string line = stamp(unixSeconds);
  // One entry is one line, and nothing in it acts on a terminal or reorders what is shown: line
  // breaks, other controls and invisible characters inside the message (texts that came from
  // outside, like a job's id or the service's words) are written as escapes.
  std::string_view body = message;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  appendEscaped(line, body, false);
  line.push_back('\n');
  return line;
}

void Logger::line(std::string_view message) {
  auto now = std::chrono::system_clock::now();
  std::string text = format(message, std::chrono::system_clock::to_time_t(now));
  MutexLock lock(logMu);
  if (!sink.path.empty()) rotateIfFullLocked(text.size());
  writeAll(sink.fd < 0 ? 2 : sink.fd, text);
}

}  // namespace nubo
