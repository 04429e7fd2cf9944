// The panel routes of the printer and the cash drawer. Plain functions on the shared request and
// reply records; the panel's server wraps each one in the request guard. Some of them block
// (a print waits for the print lock and the device; the drawer pin waits for the service), so
// the server runs them off its I/O thread.
#pragma once

#include <functional>

#include "core/app.h"
#include "panel/http_message.h"
#include "panel/panel_parts.h"
#include "printer/printer_platform.h"

namespace nubo {

// POST /api/setup: looks for the printer on its own and stores what it finds.
HttpResponse handleSetup(const PanelParts& parts, const HttpRequest& request);
// handleSetup with the setup action given, so tests can stand in for the device; the printer
// found is checked under ctx.
HttpResponse handleSetupWith(const PanelParts& parts, const Context& ctx,
                             const std::function<Error(SetupResult&)>& setup);
// POST /api/test: prints the test ticket.
HttpResponse handleTest(const PanelParts& parts, const HttpRequest& request);
// POST /api/drawer: opens the cash drawer, with the stored pin or the body's "pin".
HttpResponse handleDrawer(const PanelParts& parts, const HttpRequest& request);
// POST /api/drawer-pin: stores the drawer pin and sends it to the service when paired.
HttpResponse handleDrawerPin(const PanelParts& parts, const HttpRequest& request);
// GET /api/devices: the printers and ports of this computer, and the network printers found.
HttpResponse handleDevices(const PanelParts& parts, const HttpRequest& request);
// POST /api/network-scan: searches this computer's networks for ticket printers (a few seconds)
// and answers every network printer found, {"printers": [...]}.
HttpResponse handleNetworkScan(const PanelParts& parts, const HttpRequest& request);
// POST /api/printer: stores the printer target chosen by the user.
HttpResponse handlePrinter(const PanelParts& parts, const HttpRequest& request);
// POST /api/printer-check: checks a printer at once. With a "target", that target, which is
// neither chosen nor stored: a target of no form a printer can have is refused with the reason.
// Without one, the chosen printer, whose status is stored and shown. Answers the status.
HttpResponse handlePrinterCheck(const PanelParts& parts, const HttpRequest& request);

// Why a typed target cannot be a printer on this computer.
inline constexpr const char* kNotAPrinterFormText =
    "la impresora se escribe como una ruta que empieza por / (como /dev/usb/lp0) o como "
    "tcp://equipo:9100";

}  // namespace nubo
