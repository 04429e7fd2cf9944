// One agent's printer side as start-up wires it, for the tests of the printer and of the layers
// above: the agent state over a fresh data folder, a printer worker in front of a port (the real
// device files unless a fake is given) and the printer gate.
#pragma once

#include <memory>
#include <string>

#include "core/app.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_worker.h"
#include "tests/support/temp_dir.h"

namespace nubo::test {

// Settings for an agent whose config.json lives in dir; nothing listens at the server URL.
inline AppSettings settingsIn(const TempDir& dir, std::string serverURL = "http://127.0.0.1:1") {
  AppSettings s;
  s.cfgPath = dir.file("config.json");
  s.uiToken = "test-token";
  s.ipcSecret = "test-secret";
  s.serverURL = std::move(serverURL);
  return s;
}

struct PrinterParts {
  // roots: where the printer gate looks for USB printers (a fake tree in tests of following one).
  explicit PrinterParts(AppSettings settings, Config cfg = {},
                        std::shared_ptr<PrinterPort> port = std::make_shared<DevicePort>(),
                        DeviceRoots roots = {})
      : app(std::move(settings), std::move(cfg)),
        worker(std::move(port)),
        printer(app, worker, kCheckWaitLimit, std::move(roots)) {}

  // Chooses the printer target, on disk like a choice in the panel.
  void choosePrinter(const std::string& target) {
    app.updateConfig([&](Config& c) { c.Printer = target; });
  }

  App app;
  PrinterWorker worker;
  PrintGate printer;
};

}  // namespace nubo::test
