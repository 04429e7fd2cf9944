/*
 * Picks the USB printer to offer, discovery's own suggestion before the first one listed, and
 * hands it to the app before the chosen printer is checked under a time limit.
 */
#include "printer/usb_presence.h"

#include "core/app.h"
#include "printer/devices.h"
#include "printer/print_gate.h"

namespace nubo {

std::string suggestedUsbPrinter(const DeviceRoots& roots) {
  const Devices found = discoverDevices(platformListing(roots));
  // An empty list returns here too, so front() below has an element.
  if (!found.Suggested.empty() || found.Printers.empty()) return found.Suggested;
  return found.Printers.front().Name;
}

void noticeUsbPrinters(PrintGate& printer, const Context& ctx,
                       std::chrono::milliseconds checkWait) {
  printer.app().setSuggestedPrinter(suggestedUsbPrinter(printer.deviceRoots()));
  printer.checkPrinterNow(ctx.withTimeout(checkWait));
}

}  // namespace nubo
