// The forms a printer target takes on this platform: an absolute path (a device such as
// /dev/usb/lp0, or a plain file), or a network printer that takes raw bytes, tcp://HOST:PORT.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace nubo {

// The port of raw printing on a network printer, when the target leaves it out.
inline constexpr int kRawPrintPort = 9100;

// Error of a target that is neither a path nor a network printer.
inline constexpr const char* kNotAPathText =
    "fuera de Windows la impresora es una ruta (fichero o /dev/usb/lp0)";

struct NetworkTarget {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  int port = kRawPrintPort;
};

// Whether the target is meant as a network printer: it begins with tcp:// in any letter case.
bool isNetworkTarget(std::string_view target);

// Reads tcp://HOST[:PORT]; HOST is a name, an IPv4 address or a bracketed IPv6 address, PORT
// 1 to 65535. Anything else (a path after the port, user information, a blank, a control
// character) is refused with a Spanish line naming the target.
Error parseNetworkTarget(std::string_view target, NetworkTarget& out);

// The target as errors show it: as it is, or, when it holds a byte that would not read back
// from a line of text (a NUL, a line break, a quote), escaped between quotes as the log does.
std::string shownTarget(std::string_view target);

// Whether a path lies in the system's device folder, where a missing name is an unplugged
// device and never a file to create: lexically, or because its folder resolves there.
bool isUnderDev(const std::string& path);

// Whether path is a symbolic link that points nowhere.
bool isDanglingLink(const std::string& path);

// Whether a document may create the target when it is missing: a plain file may, a device's
// place may not (the device is unplugged), nor a link that points nowhere.
bool mayCreate(const std::string& target);

}  // namespace nubo
