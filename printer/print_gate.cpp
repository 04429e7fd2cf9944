#include "printer/print_gate.h"

#include "printer/chosen_printer.h"
#include "printer/printer_platform.h"

namespace nubo {

PrintGate::PrintGate(App& app, PrinterWorker& worker, std::chrono::milliseconds checkWait,
                     DeviceRoots roots, Clock* clock)
    : app_(app),
      worker_(worker),
      checkWait_(checkWait),
      roots_(std::move(roots)),
      told_([&worker](const std::string& target) { return worker.port().toldDevice(target); }),
      drawer_(app, clock != nullptr ? *clock : systemClock_,
              [this](const Context& ctx) { return drawerLevel(ctx); }) {
  listener_ = worker_.addStatusListener([this](const PrinterStatus& status) {
    // Only the chosen printer's word is the panel's business.
    if (status.Name == app_.currentPrinter()) app_.setPrinterStatus(status);
  });
}

PrintGate::~PrintGate() {
  worker_.removeStatusListener(listener_);
}

Error PrintGate::print(const Context& ctx, std::string_view document,
                       std::string_view documentName) {
  ChosenPrinter chosen = followChosenPrinter(app_, roots_, told_);
  if (chosen.target.empty()) return Error::msg(kNoPrinterText);
  if (chosen.refusal) return chosen.refusal;
  return worker_.print(ctx, std::move(chosen.target), std::string(document),
                       std::string(documentName));
}

std::optional<PrintJob> PrintGate::start(std::string_view document, std::string_view documentName,
                                         Error* refusal) {
  ChosenPrinter chosen = followChosenPrinter(app_, roots_, told_);
  Error why = chosen.target.empty() ? Error::msg(kNoPrinterText) : chosen.refusal;
  if (why) {
    if (refusal != nullptr) *refusal = std::move(why);
    return std::nullopt;
  }
  const bool talks = worker_.port().checkTalksToPrinter(chosen.target);
  PrintJob job =
      worker_.submit(std::move(chosen.target), std::string(document), std::string(documentName));
  // A ticket that opens the drawer: the drawer's sensor tells whether it is open now. The
  // question waits its turn behind the ticket.
  if (talks && document.find("\x1bp") != std::string_view::npos) drawer_.lookAfterPulse();
  return job;
}

std::optional<PrinterStatus> PrintGate::checkTarget(const Context& ctx, const std::string& target) {
  PrinterPort& port = worker_.port();
  // Only the file system is looked at: no need to wait behind a document.
  if (!port.checkTalksToPrinter(target)) return port.check(target);
  return worker_.check(ctx.withTimeout(checkWait_), target);
}

PrinterStatus PrintGate::checkPrinterNow(const Context& ctx) {
  const ChosenPrinter chosen = followChosenPrinter(app_, roots_, told_);
  const std::string& target = chosen.target;
  PrinterPort& port = worker_.port();
  PrinterStatus status;
  if (chosen.refusal) {
    status = PrinterStatus{target, "file", false, kDisconnectedText};
  } else if (auto checked = checkTarget(ctx, target)) {
    status = std::move(*checked);
  } else {
    // The worker is busy with a document (or stopping). The last word of this printer stands;
    // a printer just chosen is looked at without asking it anything.
    const PrinterStatus last = app_.printerStatus();
    if (last.Name == target || ctx.done()) return last;
    status = port.checkQuietly(target);
  }
  app_.setPrinterStatus(status);
  // A printer asked for the first time has just said what it is.
  const PrinterDevice shown = app_.printerDevice();
  if (shown.Maker.empty() && shown.Model.empty() && !told_(target).Maker.empty()) {
    followChosenPrinter(app_, roots_, told_);
  }
  return status;
}

void PrintGate::refreshPrinter(const Context& ctx) {
  checkPrinterNow(ctx);
  app_.changed();
}

std::optional<bool> PrintGate::drawerLevel(const Context& ctx) {
  const ChosenPrinter chosen = followChosenPrinter(app_, roots_, told_);
  if (chosen.target.empty() || chosen.refusal) return std::nullopt;
  if (!worker_.port().checkTalksToPrinter(chosen.target)) return std::nullopt;
  return worker_.drawerLevel(ctx.withTimeout(checkWait_), chosen.target);
}

void PrintGate::printerChosen(const Context& ctx) {
  worker_.port().forget(app_.currentPrinter());
  drawer_.printerChosen();
  refreshPrinter(ctx);
}

}  // namespace nubo
