// The operations on a printer target that differ by platform. On Linux a target is an absolute
// path: a device file such as /dev/usb/lp0, or a plain file that documents are appended to.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"
#include "printer/printer_port.h"

namespace nubo {

// The kernel's first USB printer, the one place the setup action looks.
inline constexpr const char* kUsbPrinterDevice = "/dev/usb/lp0";

// Outcome of the setup action.
struct SetupResult {
  std::string Target;    // "target": the printer target found
  bool Created = false;  // "created": a print queue was made (never on this platform)
  std::string Message;   // "message": a line for the user
};

void writeJSON(JsonWriter& w, const SetupResult& r);

// Sends one document: opens the target for appending (creating a plain file with mode 0644),
// writes every byte, closes it. Errors read "open PATH: cause" or "write PATH: cause". Called only
// from the printer worker (DevicePort), so documents never interleave. documentName is not used on this platform.
Error writeToPrinter(const std::string& target, std::string_view document,
                     std::string_view documentName);

// Whether the target can be used: only its folder is looked at. Takes no lock.
PrinterStatus checkPrinter(const std::string& target);

// Looks for the printer without the user's help: the USB printer device, if there is one.
Error setupPrinter(SetupResult& result);
// The same with the device path given (tests).
Error setupPrinterAt(const std::string& device, SetupResult& result);

}  // namespace nubo
