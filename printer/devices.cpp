#include "printer/devices.h"

#include <algorithm>
#include <map>
#include <regex>

#include "core/ascii.h"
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
  writeList(w, "network", d.Network);
  w.endObject();
}

Devices platformListing(const DeviceRoots& roots) {
  Devices d;
  for (const UsbPrinterNode& node : usbPrinterNodes(roots)) {
    const UsbIdentity id = node.identity.value_or(UsbIdentity{});
    std::string driver = id.Manufacturer;
    if (!id.Manufacturer.empty() && !id.Product.empty()) driver += " ";
    driver += id.Product;
    d.USB.push_back(USBPort{node.path, true, id.Manufacturer, id.Product, ""});
    d.Printers.push_back(PrinterInfo{node.path, driver, node.path, false, false,
                                     checkPrinterQuietly(node.path).Detail, false});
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
