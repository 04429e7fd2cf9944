// What a change among the USB printers changes for the agent: the chosen printer is looked for
// and checked again, so the panel shows it plugged in or pulled out at once, and the USB printer
// to suggest, for a till with none chosen, is found again.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "printer/usb_identity.h"

namespace nubo {

class PrintGate;

// The USB printer to offer when none is chosen: the one discovery suggests, else the first one
// plugged in (as "Buscar e instalar la impresora" would take it); empty when there is none.
std::string suggestedUsbPrinter(const DeviceRoots& roots);

// Finds the suggestion again and checks the chosen printer, waiting at most checkWait (within
// ctx) for the printer worker. Both reach the panel when they change.
void noticeUsbPrinters(PrintGate& printer, const Context& ctx, std::chrono::milliseconds checkWait);

}  // namespace nubo
