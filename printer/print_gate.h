// The one gate to the printer for the rest of the agent: prints to the chosen target through the
// printer worker and keeps the printer's status in the agent state up to date, including what
// the worker hears while a document is on its way (a printer that stops, or comes back).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "printer/chosen_printer.h"
#include "printer/drawer_sensor.h"
#include "printer/printer_worker.h"
#include "printer/usb_identity.h"

namespace nubo {

// How long a check that talks to the printer waits for the worker: a network printer's
// connection (5 s) and its answers (0.5 s), with room for a document before it.
inline constexpr std::chrono::milliseconds kCheckWaitLimit{10'000};

// Error of a print while no printer is chosen.
inline constexpr const char* kNoPrinterText = "no hay impresora elegida en Velanu Nubo";

class PrintGate {
 public:
  // roots: where USB printers are looked for when the chosen one is followed (chosen_printer.h).
  // clock: the drawer monitor's (the system's when none is given).
  PrintGate(App& app, PrinterWorker& worker, std::chrono::milliseconds checkWait = kCheckWaitLimit,
            DeviceRoots roots = {}, Clock* clock = nullptr);
  ~PrintGate();
  PrintGate(const PrintGate&) = delete;
  PrintGate& operator=(const PrintGate&) = delete;

  // Prints the whole document on the printer chosen now, where it is now. A target changed while
  // the document waits in the queue does not concern it. Waits under ctx (see
  // PrinterWorker::print): a printer that holds the document (no paper, not taking data) answers
  // with its refusal.
  Error print(const Context& ctx, std::string_view document, std::string_view documentName);
  // Hands the document to the worker for the target chosen now, without waiting; the job
  // loop's way, since its tickets may be held for minutes. A document with a drawer pulse in it
  // has the drawer looked at once the printer has taken it (DrawerMonitor::lookAfterPulse). Nothing
  // when no printer is chosen or the chosen one must not be written to now (another printer holds
  // its node); *refusal, when given, then says which.
  std::optional<PrintJob> start(std::string_view document, std::string_view documentName,
                                Error* refusal = nullptr);

  // Checks the chosen target and stores its status; always tells the panel.
  void refreshPrinter(const Context& ctx);
  // A printer was chosen (perhaps the same target again, now another machine): what was learned
  // of the target is forgotten, then it is checked as refreshPrinter() does.
  void printerChosen(const Context& ctx);
  // Checks the chosen target and stores its status; tells the panel when it changed. A check
  // that talks to the printer goes through the worker's queue and waits for its turn at most
  // checkWait (within ctx); past that the last status of the target stands. A printer that holds
  // a document answers at once.
  PrinterStatus checkPrinterNow(const Context& ctx);
  // Checks a target that may not be the chosen one, the same way, and stores nothing. Nothing
  // when the worker is busy past checkWait (or ctx ends) with a check that talks to the printer.
  std::optional<PrinterStatus> checkTarget(const Context& ctx, const std::string& target);

  // The level of the chosen printer's drawer sensor, asked through the worker (within checkWait
  // and ctx); nothing when no printer is chosen, when it must not be written to now, when it
  // cannot answer (a plain file is never written to), or when it does not say.
  std::optional<bool> drawerLevel(const Context& ctx);
  // The drawer's sensor, checked after each local pulse and watched while the drawer is open.
  DrawerMonitor& drawer() { return drawer_; }

  App& app() { return app_; }
  const DeviceRoots& deviceRoots() const { return roots_; }

 private:
  App& app_;
  PrinterWorker& worker_;
  const std::chrono::milliseconds checkWait_;
  const DeviceRoots roots_;
  const ToldDevice told_;
  int listener_ = 0;
  SystemClock systemClock_;
  DrawerMonitor drawer_;
};

}  // namespace nubo
