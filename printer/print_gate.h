// The one gate to the printer for the rest of the agent: prints to the chosen target through the
// printer worker and keeps the printer's status in the agent state up to date.
#pragma once

#include <string_view>

#include "core/app.h"
#include "core/context.h"
#include "core/error.h"
#include "printer/printer_worker.h"

namespace nubo {

// Error of a print while no printer is chosen.
inline constexpr const char* kNoPrinterText = "no hay impresora elegida en Velanu Nubo";

class PrintGate {
 public:
  PrintGate(App& app, PrinterWorker& worker) : app_(app), worker_(worker) {}

  // Prints the whole document on the target chosen now. A target changed while the document
  // waits in the queue does not concern it. Waits under ctx (see PrinterWorker::print).
  Error print(const Context& ctx, std::string_view document, std::string_view documentName);
  Error print(std::string_view document, std::string_view documentName) {
    return print(Context::background(), document, documentName);
  }

  // Checks the chosen target and stores its status; always tells the panel.
  void refreshPrinter();
  // Checks the chosen target and stores its status; tells the panel when it changed.
  PrinterStatus checkPrinterNow(const Context& ctx);

  App& app() { return app_; }

 private:
  App& app_;
  PrinterWorker& worker_;
};

}  // namespace nubo
