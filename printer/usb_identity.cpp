/*
 * Finds the USB printer nodes under a device folder and reads, from the matching entries of the
 * system folder, what each printer says it is. A name must first pass usbPrinterNumber, whether it
 * comes from a folder listing or from a target path; readUsbIdentity then follows the entry's
 * link, reads the files through kernelText and looks at the link again. The remaining functions
 * work on a finished UsbIdentity without touching the disk, picking fields out of the device ID
 * and comparing two printers.
 */
#include "printer/usb_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "core/ascii.h"
#include "core/file_util.h"
#include "core/utf8.h"

namespace nubo {

namespace {

// The kernel keeps at most 1024 bytes of a printer's device ID; the USB strings are shorter.
constexpr std::size_t kMaxDeviceIdBytes = 1024;
constexpr std::size_t kMaxUsbTextBytes = 256;

// The first maxBytes of a file the kernel exposes; nothing when it cannot be read. A missing file
// reads as empty: the kernel leaves out what a device does not have (a serial number).
std::optional<std::string> kernelText(const std::string& path, std::size_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string raw(maxBytes, '\0');
  std::size_t got = 0;
  bool failed = false;
  // One read may give fewer bytes than asked for, so reading goes on until the end of the file or
  // the bound; an interrupted read is tried again.
  while (got < maxBytes) {
    const ssize_t n = ::read(fd, raw.data() + got, maxBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // Drops the unused zero bytes before the text is converted. The bound counts raw bytes: a byte
  // that is not UTF-8 becomes three, so the result can be longer than maxBytes.
  raw.resize(got);
  return printableUtf8(raw);
}

std::optional<std::string> resolved(const std::string& path) {
  char out[PATH_MAX];
  if (::realpath(path.c_str(), out) == nullptr) return std::nullopt;
  return std::string(out);
}

}  // namespace

std::optional<int> usbPrinterNumber(std::string_view name) {
  // Leaves one to six characters after lp, so the number always fits an int.
  if (!name.starts_with("lp") || name.size() == 2 || name.size() > 8) return std::nullopt;
  // from_chars would take a minus sign, as in lp-1.
  if (name[2] < '0' || name[2] > '9') return std::nullopt;
  int n = 0;
  const auto parsed = std::from_chars(name.data() + 2, name.data() + name.size(), n);
  // The digits must reach the end of the name: lp0x stops at the x and is refused.
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) return std::nullopt;
  return n;
}

std::string usbNodeName(const DeviceRoots& roots, std::string_view target) {
  const std::string folder = roots.dev + "/usb/";
  // Compares text only, without tidying the path: DEV/usb//lp0 leaves /lp0, which is not a
  // printer's name.
  if (!target.starts_with(folder)) return "";
  const std::string_view name = target.substr(folder.size());
  return usbPrinterNumber(name) ? std::string(name) : "";
}

std::optional<UsbIdentity> readUsbIdentity(const DeviceRoots& roots, std::string_view name) {
  if (!usbPrinterNumber(name)) return std::nullopt;
  // The class entry's "device" is the printer's USB interface, which holds the device ID; its
  // parent is the USB device with its numbers and strings. The link is followed once and the
  // files are read under the folder it led to; if it leads elsewhere afterwards, the printer
  // changed under the reading and nothing read is trusted.
  const std::string link = roots.sys + "/class/usbmisc/" + std::string(name) + "/device";
  const auto interface = resolved(link);
  if (!interface) return std::nullopt;
  const std::string device = folderPart(*interface);
  UsbIdentity id;
  const struct {
    std::string path;
    std::size_t max;
    std::string* out;
  } files[] = {
      {*interface + "/ieee1284_id", kMaxDeviceIdBytes, &id.DeviceID},
      {device + "/idVendor", kMaxUsbTextBytes, &id.VendorID},
      {device + "/idProduct", kMaxUsbTextBytes, &id.ProductID},
      {device + "/serial", kMaxUsbTextBytes, &id.Serial},
      {device + "/manufacturer", kMaxUsbTextBytes, &id.Manufacturer},
      {device + "/product", kMaxUsbTextBytes, &id.Product},
  };
  for (const auto& file : files) {
    auto text = kernelText(file.path, file.max);
    // A file that exists but cannot be read discards the whole identity; a missing one only leaves
    // its field empty.
    if (!text) return std::nullopt;
    *file.out = std::move(*text);
  }
  // A link that no longer resolves gives nothing, which also differs from the first path.
  if (resolved(link) != interface) return std::nullopt;
  if (id.empty()) return std::nullopt;
  return id;
}

std::vector<UsbPrinterNode> usbPrinterNodes(const DeviceRoots& roots) {
  const std::string usbFolder = roots.dev + "/usb";
  std::vector<std::pair<int, std::string>> names;
  if (DIR* dir = ::opendir(usbFolder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (auto n = usbPrinterNumber(entry->d_name)) names.emplace_back(*n, entry->d_name);
    }
    ::closedir(dir);
  }
  // The folder is listed in no set order; sorting by number puts lp2 before lp10, which sorting by
  // name would not.
  std::sort(names.begin(), names.end());
  std::vector<UsbPrinterNode> nodes;
  for (const auto& [number, name] : names) {
    nodes.push_back(UsbPrinterNode{name, usbFolder + "/" + name, readUsbIdentity(roots, name)});
  }
  return nodes;
}

std::optional<UsbIdentity> identityOfTarget(const DeviceRoots& roots, std::string_view target) {
  const std::string name = usbNodeName(roots, target);
  if (name.empty() || ::access(std::string(target).c_str(), F_OK) != 0) return std::nullopt;
  return readUsbIdentity(roots, name);
}

// Goes through the whole ID once for each key, so the order of keys decides, not the order of
// fields. The first match ends the search even when its value is empty.
std::string deviceIdField(std::string_view deviceId, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    std::string_view rest = deviceId;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      const std::string_view pair = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Only the first colon separates, so MFG:A:B has the value A:B.
      const auto colon = pair.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view k = pair.substr(0, colon);
      while (!k.empty() && k.front() == ' ') k.remove_prefix(1);
      while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
      if (!equalsIgnoringCase(k, key)) continue;
      std::string_view v = pair.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
      return std::string(v);
    }
  }
  return "";
}

std::string makerOf(const UsbIdentity& id) {
  std::string maker = deviceIdField(id.DeviceID, {"MFG", "MANUFACTURER"});
  return maker.empty() ? id.Manufacturer : maker;
}

std::string modelOf(const UsbIdentity& id) {
  std::string model = deviceIdField(id.DeviceID, {"MDL", "MODEL"});
  return model.empty() ? id.Product : model;
}

// Unlike makerOf and modelOf, prefers the USB string and turns to the device ID only when that is
// empty.
std::string serialOf(const UsbIdentity& id) {
  return id.Serial.empty() ? deviceIdField(id.DeviceID, {"SN", "SERN", "SERIALNUMBER"}) : id.Serial;
}

bool samePrinter(const UsbIdentity& chosen, const UsbIdentity& seen) {
  // The USB manufacturer and product strings take no part, and neither do other device ID fields
  // such as CMD.
  const auto model = [](const UsbIdentity& id) {
    return std::pair{deviceIdField(id.DeviceID, {"MFG", "MANUFACTURER"}),
                     deviceIdField(id.DeviceID, {"MDL", "MODEL"})};
  };
  return chosen.VendorID == seen.VendorID && chosen.ProductID == seen.ProductID &&
         serialOf(chosen) == serialOf(seen) && model(chosen) == model(seen);
}

}  // namespace nubo
