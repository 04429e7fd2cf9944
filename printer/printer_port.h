// The printer as the printer worker sees it: one document to one target, and the check of a
// target. DevicePort is the real one (printer_platform.h); tests put a fake in its place.
#pragma once

#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace nubo {

class PrinterPort {
 public:
  virtual ~PrinterPort() = default;
  // Sends the whole document to target. Called only from the printer worker's thread.
  virtual Error write(const std::string& target, std::string_view document,
                      std::string_view documentName) = 0;
  // Whether target can be used now.
  virtual PrinterStatus check(const std::string& target) = 0;
};

// The device files and plain files of this platform.
class DevicePort final : public PrinterPort {
 public:
  Error write(const std::string& target, std::string_view document,
              std::string_view documentName) override;
  PrinterStatus check(const std::string& target) override;
};

}  // namespace nubo
