// The chosen printer, followed by what it is: a target chosen among the USB printer devices keeps
// the printer's identity beside it (Config::PrinterIdentity), and every document and check asks
// here where that printer is now. When the kernel has given it another device number, the
// target follows it (and the configuration with it); when its node holds another printer, nothing
// is written there. Any other target, or one without an identity, is used exactly as it stands.
#pragma once

#include <functional>
#include <string>

#include "core/app.h"
#include "core/error.h"
#include "printer/usb_identity.h"

namespace nubo {

struct ChosenPrinter {
  std::string target;  // where documents for the chosen printer go now; empty when none is chosen
  // Set when they must go nowhere: the chosen USB printer is not plugged in (its node is gone,
  // or another printer holds it).
  Error refusal;
};

// What a printer target said it is when asked (PrinterPort::toldDevice).
using ToldDevice = std::function<PrinterDevice(const std::string& target)>;

// Finds the chosen printer under roots, moves the target when the printer has moved (logged once,
// saved), and tells the panel what the printer is (App::setPrinterDevice): what a USB printer's
// identity says, or else what the printer itself told (told, when given). Only reads folders.
ChosenPrinter followChosenPrinter(App& app, const DeviceRoots& roots, const ToldDevice& told = {});

// The error of a document for a USB printer whose node now holds another printer.
std::string otherPrinterAtNodeText(const std::string& node);

}  // namespace nubo
