// The persisted settings and pairing, one record for the process, stored whole in config.json.
// After start-up every read, change and save happens under App::mu.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"

namespace nubo {

// One opening of the cash drawer waiting to be uploaded to the service.
struct DrawerLog {
  Timestamp At;
  std::string Reason;

  bool operator==(const DrawerLog&) const = default;
};

// What a USB printer says it is, kept beside a target chosen among the USB printer devices, so
// that the agent finds the printer again when the kernel gives it another device number. Empty
// for any other target. Texts are as read from the kernel, made valid UTF-8.
struct UsbIdentity {
  std::string DeviceID;      // "device_id": the IEEE 1284 device ID (MFG:…;MDL:…;)
  std::string VendorID;      // "vendor_id": the USB vendor, four hexadecimal digits
  std::string ProductID;     // "product_id"
  std::string Serial;        // "serial": empty when the printer has no serial number
  std::string Manufacturer;  // "manufacturer": the USB device's own maker text
  std::string Product;       // "product": the USB device's own product text

  bool empty() const {
    return DeviceID.empty() && VendorID.empty() && ProductID.empty() && Serial.empty() &&
           Manufacturer.empty() && Product.empty();
  }
  bool operator==(const UsbIdentity&) const = default;
};

// Field order is the member order of the file.
struct Config {
  std::string Server;     // "server", written when not empty
  std::string TokenEnc;   // "token_enc": Token in base64; recomputed at every save
  std::string Token;      // never in the file; empty means not paired
  std::string AgentID;    // "agent_id"
  std::string AgentName;  // "agent_name"
  std::string OrgName;    // "org_name"
  std::string Printer;    // "printer": the printer target; empty means none chosen
  // "printer_identity", written when not empty: the USB printer at Printer. An agent that does
  // not know the key ignores it, and one that reads a file without it prints to Printer as it is.
  UsbIdentity PrinterIdentity;
  int64_t DrawerPin = 0;  // "drawer_pin", always written
  // "drawer_open_level", written when not empty: the level of the drawer-kick connector's sensor
  // pin while the drawer is open, kDrawerOpenHigh or kDrawerOpenLow, learned from the first
  // pulse that changed it; empty while not known. An agent that does not know the key ignores it.
  std::string DrawerOpenLevel;
  bool SetupDone = false;                    // "setup_done", always written
  bool PrinterManual = false;                // "printer_manual", always written
  std::vector<DrawerLog> PendingDrawerLogs;  // "pending_drawer_logs", written when not empty

  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t kMaxPendingDrawerLogs = 500;

inline constexpr const char* kDrawerOpenHigh = "high";
inline constexpr const char* kDrawerOpenLow = "low";

// What loadConfig found. saveAllowed is false when a file is there that could not be read:
// writing the record over it would destroy what may still be recovered from it. notSaved then
// says why no change will be kept, in words the panel can show.
struct LoadedConfig {
  Config config;
  bool saveAllowed = true;
  Error notSaved;
};

// Reads config.json. Never fails: the record is empty at worst. A missing file is silent. A file
// that is there but cannot be read is logged with its cause and must not be saved over. A file
// that does not decode is first copied to path + ".damaged" (replacing an older copy) and logged
// naming the copy; the record may then be saved, unless the copy could not be made.
LoadedConfig loadConfig(const std::string& path);

// Writes the record whole through path + ".tmp" and a rename. Updates TokenEnc.
Error saveConfig(const std::string& path, Config& config);

// The file's text for the record (TokenEnc as it stands).
std::string encodeConfig(const Config& config);

// Decodes the file's text into config following the file's rules; the error text on failure.
Error decodeConfig(const std::string& text, Config& config);

}  // namespace nubo
