// The one gate to the printer for the rest of the agent: prints to the chosen target through the
// printer worker and keeps the printer's status in the agent state up to date.
#pragma once

#include <chrono>
#include <string_view>

#include "core/app.h"
#include "core/context.h"
#include "core/error.h"
#include "printer/printer_worker.h"

namespace nubo {

// How long a check that talks to the printer waits for the worker: a network printer's
// connection (5 s) and its answers (0.5 s), with room for a document before it.
inline constexpr std::chrono::milliseconds kCheckWaitLimit{10'000};

// Error of a print while no printer is chosen.
inline constexpr const char* kNoPrinterText = "no hay impresora elegida en Velanu Nubo";

class PrintGate {
 public:
  PrintGate(App& app, PrinterWorker& worker, std::chrono::milliseconds checkWait = kCheckWaitLimit)
      : app_(app), worker_(worker), checkWait_(checkWait) {}

  // Prints the whole document on the target chosen now. A target changed while the document
  // waits in the queue does not concern it. Waits under ctx (see PrinterWorker::print).
  Error print(const Context& ctx, std::string_view document, std::string_view documentName);
  Error print(std::string_view document, std::string_view documentName) {
    return print(Context::background(), document, documentName);
  }

  // Checks the chosen target and stores its status; always tells the panel.
  void refreshPrinter();
  // Checks the chosen target and stores its status; tells the panel when it changed. A check
  // that talks to the printer goes through the worker's queue and waits for its turn at most
  // checkWait (within ctx); past that the last status of the target stands.
  PrinterStatus checkPrinterNow(const Context& ctx);

  App& app() { return app_; }

 private:
  App& app_;
  PrinterWorker& worker_;
  const std::chrono::milliseconds checkWait_;
};

}  // namespace nubo
