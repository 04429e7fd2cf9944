#include "printer/devices.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <regex>

#include "core/ascii.h"
#include "core/file_util.h"
#include "core/json_writer.h"
#include "printer/printer_platform.h"
#include "printer/printer_target.h"

namespace nubo {

namespace {

// Both patterns are compiled once at start and only read afterwards, so every thread may match
// against them without a lock.
//
// std::regex compares bytes and folds case only for ASCII, so the accented letter of "térmica"
// is spelt as its UTF-8 bytes and the text is matched with É first turned into é.
const std::regex ticketWordsRe(
    "pos|58|approx|thermal|t(?:e|\xC3\xA9)rmica|receipt|ticket|xprinter|generic ?/ ?text",
    std::regex::ECMAScript | std::regex::icase | std::regex::optimize);

// "." of the pattern this replaces stops at a line feed only; [^\n] says exactly that.
const std::regex printerTargetRe("COM[0-9]{1,3}|/[^\n]*",
                                 std::regex::ECMAScript | std::regex::icase | std::regex::optimize);

}  // namespace

bool hasTicketWords(std::string_view text) {
  std::string folded(text);
  for (std::size_t at = 0; (at = folded.find("\xC3\x89", at)) != std::string::npos; at += 2) {
    folded[at + 1] = '\xA9';  // É -> é
  }
  return std::regex_search(folded, ticketWordsRe);
}

bool looksLikeTicketPrinter(std::string_view target) {
  NetworkTarget network;
  return std::regex_match(target.begin(), target.end(), printerTargetRe) ||
         (isNetworkTarget(target) && parseNetworkTarget(target, network).ok());
}

void writeJSON(JsonWriter& w, const PrinterInfo& p) {
  w.beginObject()
      .member("name", p.Name)
      .member("driver", p.Driver)
      .member("port", p.Port)
      .member("likely", p.Likely)
      .member("present", p.Present)
      .member("status", p.Status)
      .member("is_velanu", p.IsVelanu)
      .endObject();
}

void writeJSON(JsonWriter& w, const USBPort& u) {
  w.beginObject()
      .member("port", u.Port)
      .member("present", u.Present)
      .member("description", u.Description)
      .member("device", u.Device);
  if (!u.InUseBy.empty()) w.member("in_use_by", u.InUseBy);
  w.endObject();
}

void writeJSON(JsonWriter& w, const COMPort& c) {
  w.beginObject().member("port", c.Port).member("device", c.Device).endObject();
}

namespace {

template <typename T>
void writeList(JsonWriter& w, std::string_view key, const std::vector<T>& list) {
  w.key(key);
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const T& item : list) writeJSON(w, item);
  w.endArray();
}

}  // namespace

void writeJSON(JsonWriter& w, const Devices& d) {
  w.beginObject();
  writeList(w, "printers", d.Printers);
  writeList(w, "usb", d.USB);
  writeList(w, "com", d.COM);
  w.member("suggested", d.Suggested);
  w.endObject();
}

namespace {

// N of a kernel printer device's name lpN; nothing for any other name.
std::optional<int> printerNumber(std::string_view name) {
  if (!name.starts_with("lp") || name.size() == 2 || name.size() > 8) return std::nullopt;
  if (name[2] < '0' || name[2] > '9') return std::nullopt;
  int n = 0;
  const auto parsed = std::from_chars(name.data() + 2, name.data() + name.size(), n);
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) return std::nullopt;
  return n;
}

// A short text the kernel exposes (a USB device's manufacturer or product), without the line
// break; empty when it is not there.
std::string kernelText(const std::string& path) {
  std::string text;
  bool tooLarge = false;
  if (readFile(path, text, 256, &tooLarge)) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

Devices platformListing(const DeviceRoots& roots) {
  Devices d;
  const std::string usbFolder = roots.dev + "/usb";
  std::vector<std::pair<int, std::string>> names;
  if (DIR* dir = ::opendir(usbFolder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (auto n = printerNumber(entry->d_name)) names.emplace_back(*n, entry->d_name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  for (const auto& [number, name] : names) {
    const std::string path = usbFolder + "/" + name;
    // The printer's class device; its "device" is the USB interface, whose parent is the USB
    // device with the strings it reported.
    const std::string usbDevice = roots.sys + "/class/usbmisc/" + name + "/device/..";
    const std::string maker = kernelText(usbDevice + "/manufacturer");
    const std::string product = kernelText(usbDevice + "/product");
    std::string driver = maker;
    if (!maker.empty() && !product.empty()) driver += " ";
    driver += product;
    d.USB.push_back(USBPort{path, true, maker, product, ""});
    d.Printers.push_back(
        PrinterInfo{path, driver, path, false, false, checkPrinterQuietly(path).Detail, false});
  }
  return d;
}

Devices discoverDevices() {
  return discoverDevices(platformListing());
}

Devices discoverDevices(Devices d) {
  // Port name in lower case -> whether a device is plugged in; a later port of the same name wins.
  std::map<std::string, bool> present;
  for (USBPort& usb : d.USB) {
    present[asciiLower(usb.Port)] = usb.Present;
    for (const PrinterInfo& p : d.Printers) {
      if (equalsIgnoringCase(p.Port, usb.Port)) usb.InUseBy = p.Name;
    }
  }
  for (PrinterInfo& p : d.Printers) {
    auto it = present.find(asciiLower(p.Port));
    p.Present = it != present.end() && it->second;
    p.IsVelanu = p.Name == kVelanuQueueName;
    p.Likely = hasTicketWords(p.Name + " " + p.Driver) &&
               asciiLower(p.Name + p.Driver).find("pdf") == std::string::npos;
  }
  d.Suggested = pickPrinter(d);
  return d;
}

std::string pickPrinter(const Devices& d) {
  for (const PrinterInfo& p : d.Printers) {
    if (p.Present && (p.Likely || p.IsVelanu)) return p.Name;
  }
  for (const PrinterInfo& p : d.Printers) {
    if (p.IsVelanu) return p.Name;
  }
  for (const PrinterInfo& p : d.Printers) {
    if (p.Likely && asciiLower(p.Driver).find("microsoft") == std::string::npos) return p.Name;
  }
  return "";
}

std::string autodetectExisting(const DeviceRoots& roots) {
  return discoverDevices(platformListing(roots)).Suggested;
}

}  // namespace nubo
