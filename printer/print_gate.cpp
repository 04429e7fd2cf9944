#include "printer/print_gate.h"

#include "core/app.h"
#include "printer/printer_platform.h"

namespace nubo {

std::mutex printMu;

Error App::print(std::string_view document, std::string_view documentName) {
  // A target changed while this caller waits for the print lock does not concern it: it writes
  // to the target it read here.
  const std::string target = currentPrinter();
  if (target.empty()) return Error::msg(kNoPrinterText);
  std::lock_guard lock(printMu);
  return writeToPrinter(target, document, documentName);
}

void App::refreshPrinter() {
  PrinterStatus status = checkPrinter(currentPrinter());
  {
    std::lock_guard lock(mu);
    printer = std::move(status);
  }
  changed();
}

}  // namespace nubo
