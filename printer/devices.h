// Printer discovery: what the platform lists, which printers look like ticket printers, which are
// plugged in, and which one to suggest. Keeps no state and takes no lock.
//
// On Linux the listing is the kernel's USB printers, /dev/usb/lp*: each is a USB port and a
// printer whose name is the device path (the target when it is chosen), described by the
// manufacturer and product that the device reports. Discovery only reads the device and system
// folders; it never opens a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printer/network_discovery.h"
#include "printer/usb_identity.h"

namespace nubo {

class JsonWriter;

// One printer installed on the computer.
struct PrinterInfo {
  std::string Name;       // "name": the printer target when this printer is chosen
  std::string Driver;     // "driver"
  std::string Port;       // "port"
  bool Likely = false;    // "likely": looks like a ticket printer (computed)
  bool Present = false;   // "present": its port is a USB port with a device plugged in (computed)
  std::string Status;     // "status": the platform's text, unchanged
  bool IsVelanu = false;  // "is_velanu": the agent's own print queue (computed)
};

// One USB printer port.
struct USBPort {
  std::string Port;         // "port"
  bool Present = false;     // "present"
  std::string Description;  // "description"
  std::string Device;       // "device"
  std::string InUseBy;      // "in_use_by", left out when empty: a printer using the port (computed)
};

// One serial port; its name is the printer target when it is chosen.
struct COMPort {
  std::string Port;    // "port"
  std::string Device;  // "device"
};

// What a discovery found. An empty list is one the listing did not fill, written as null.
struct Devices {
  std::vector<PrinterInfo> Printers;    // "printers"
  std::vector<USBPort> USB;             // "usb"
  std::vector<COMPort> COM;             // "com"
  std::string Suggested;                // "suggested": Name of the suggested printer, or empty
  std::vector<NetworkPrinter> Network;  // "network": network printers found (network_discovery.h)
};

void writeJSON(JsonWriter& w, const PrinterInfo& p);
void writeJSON(JsonWriter& w, const USBPort& u);
void writeJSON(JsonWriter& w, const COMPort& c);
void writeJSON(JsonWriter& w, const Devices& d);

// The name of the agent's own print queue.
inline constexpr std::string_view kVelanuQueueName = "Velanu Ticket 58mm";

// What the platform lists, before classification: per USB printer device, in the order of its
// number, a USB port (Port the device path, Present, Description the manufacturer, Device the
// product) and a printer (Name and Port the device path, Driver "manufacturer product", Status
// its readiness as the file system tells it).
Devices platformListing(const DeviceRoots& roots = {});

// Classifies a listing (Present, IsVelanu, Likely, InUseBy) and fills Suggested.
Devices discoverDevices(Devices listing);
// Discovery over this computer's listing.
Devices discoverDevices();

// The suggested printer's Name, or empty. Ports are never suggested.
std::string pickPrinter(const Devices& devices);

// A printer to use when none is configured (the suggested one), or empty.
std::string autodetectExisting(const DeviceRoots& roots = {});

// Whether a target has the form of a ticket-printer target: an absolute path, COM and one to
// three digits in any letter case, or a network printer (tcp://HOST[:PORT]).
bool looksLikeTicketPrinter(std::string_view target);

// Whether a text names the words of a ticket printer (pos, 58, thermal, térmica, receipt...).
bool hasTicketWords(std::string_view text);

}  // namespace nubo
