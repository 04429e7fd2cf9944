#include "printer/printer_target.h"

#include <arpa/inet.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>

#include "core/ascii.h"
#include "core/file_util.h"
#include "core/log.h"

namespace nubo {

namespace {

constexpr std::string_view kNetworkScheme = "tcp://";

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Checks length and bytes only, which lets dotted IPv4 addresses through as names; 253 is the
// longest a DNS name can be in text.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!isNameByte(c)) return false;
  }
  return true;
}

// An IPv6 address as written between brackets, with an optional zone (fe80::1%eth0).
bool isIPv6(std::string_view text) {
  std::string_view zone;
  // inet_pton does not take a zone, so it is cut off and checked apart: fe80::1%eth0 leaves
  // fe80::1 and eth0.
  if (auto percent = text.find('%'); percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    if (zone.empty() || !isHostName(zone)) return false;
  }
  in6_addr addr;
  return !text.empty() && ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

bool underDevLexically(const std::string& path) {
  const std::string clean = cleanPath(path);
  // The slash after /dev keeps out neighbours such as /devices.
  return clean == "/dev" || clean.starts_with("/dev/");
}

}  // namespace

bool isNetworkTarget(std::string_view target) {
  return startsWithIgnoringCase(target, kNetworkScheme);
}

Error parseNetworkTarget(std::string_view target, NetworkTarget& out) {
  const auto malformed = [&] {
    return Error::msg("impresora de red no válida: " + shownTarget(target) +
                      " (se escribe tcp://equipo:9100)");
  };
  if (!isNetworkTarget(target)) return malformed();
  std::string_view rest = target.substr(kNetworkScheme.size());
  std::string_view host;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return malformed();
    // In [::1]:9100 the bracket closes at 4, so the host is the 3 characters from 1, and :9100 is
    // left for the port.
    host = rest.substr(1, close - 1);
    if (!isIPv6(host)) return malformed();
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return malformed();
  } else {
    auto colon = rest.find(':');
    // Without a colon the whole rest is the host. An IPv6 address without brackets is cut at its
    // first colon, so ::1 gives an empty host and is refused.
    host = rest.substr(0, colon);
    if (!isHostName(host)) return malformed();
    rest.remove_prefix(host.size());
  }
  if (rest.starts_with(':')) {
    const std::string_view port = rest.substr(1);
    bool digitsOnly = !port.empty();
    // from_chars would take a minus sign, and would stop quietly at the slash of 9100/x, so the
    // digits are checked first.
    for (char c : port) digitsOnly = digitsOnly && c >= '0' && c <= '9';
    if (!digitsOnly) return malformed();
    int value = 0;
    const auto parsed = std::from_chars(port.data(), port.data() + port.size(), value);
    if (parsed.ec != std::errc() || value < 1 || value > 65535) {
      return Error::msg("puerto no válido en " + shownTarget(target) + ": va de 1 a 65535");
    }
    out = NetworkTarget{std::string(host), value};
    return {};
  }
  if (!rest.empty()) return malformed();
  out = NetworkTarget{std::string(host), kRawPrintPort};
  return {};
}

std::string shownTarget(std::string_view target) {
  std::string quoted = quote(target);
  // quote() adds only its two quotes when nothing needed escaping.
  if (quoted.size() == target.size() + 2) return std::string(target);
  return quoted;
}

bool isUnderDev(const std::string& path) {
  if (systemPathError(path) != 0) return false;
  if (underDevLexically(path)) return true;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return false;
  // For a name directly under the root, the part before the slash is empty and has to become "/".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  // Resolves the folder, not the path itself, because realpath fails on a missing name and an
  // unplugged device is just that.
  return ::realpath(folder.c_str(), resolved) != nullptr && underDevLexically(resolved);
}

bool isDanglingLink(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself and stat follows it, so a link that loops counts as dangling
  // too.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
}

bool mayCreate(const std::string& target) {
  return !isUnderDev(target) && !isDanglingLink(target);
}

}  // namespace nubo
