#include "printer/print_gate.h"

namespace nubo {

Error PrintGate::print(const Context& ctx, std::string_view document,
                       std::string_view documentName) {
  std::string target = app_.currentPrinter();
  if (target.empty()) return Error::msg(kNoPrinterText);
  return worker_.print(ctx, std::move(target), std::string(document), std::string(documentName));
}

PrinterStatus PrintGate::checkPrinterNow(const Context&) {
  // Readiness looks only at the file system, so it does not queue behind a document.
  PrinterStatus status = worker_.port().check(app_.currentPrinter());
  app_.setPrinterStatus(status);
  return status;
}

void PrintGate::refreshPrinter() {
  checkPrinterNow(Context::background());
  app_.changed();
}

}  // namespace nubo
