// The printer as the printer worker sees it: one document to one target, and the check of a
// target. DevicePort is the real one (printer_platform.h); tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace nubo {

// The document name of the cash drawer's pulse.
inline constexpr std::string_view kDrawerDocumentName = "Velanu cajón";

class PrinterPort {
 public:
  virtual ~PrinterPort() = default;
  // Sends the whole document to target. Called only from the printer worker's thread.
  virtual Error write(const std::string& target, std::string_view document,
                      std::string_view documentName) = 0;
  // Whether target can be used now.
  virtual PrinterStatus check(const std::string& target) = 0;
  // Whether checking target talks to the printer itself: such a check may take seconds and must
  // not overlap a document, so it waits its turn in the worker's queue. Other checks only look
  // at the file system and run on the caller's thread.
  virtual bool checkTalksToPrinter(const std::string&) { return false; }
  // A check that asks the printer nothing and does not wait for the worker, for when the worker
  // is busy with a document.
  virtual PrinterStatus checkQuietly(const std::string& target) { return check(target); }
};

}  // namespace nubo
