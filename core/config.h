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

// Field order is the member order of the file.
struct Config {
  std::string Server;          // "server", written when not empty
  std::string TokenEnc;        // "token_enc": Token in base64; recomputed at every save
  std::string Token;           // never in the file; empty means not paired
  std::string AgentID;         // "agent_id"
  std::string AgentName;       // "agent_name"
  std::string OrgName;         // "org_name"
  std::string Printer;         // "printer": the printer target; empty means none chosen
  int64_t DrawerPin = 0;       // "drawer_pin", always written
  bool SetupDone = false;      // "setup_done", always written
  bool PrinterManual = false;  // "printer_manual", always written
  std::vector<DrawerLog> PendingDrawerLogs;  // "pending_drawer_logs", written when not empty

  bool operator==(const Config&) const = default;
};

inline constexpr std::size_t kMaxPendingDrawerLogs = 500;

// Reads config.json. Never fails: a missing or unreadable file gives an empty record silently,
// a file that does not decode gives an empty record and a log line.
Config loadConfig(const std::string& path);

// Writes the record whole through path + ".tmp" and a rename. Updates TokenEnc.
Error saveConfig(const std::string& path, Config& config);

// The file's text for the record (TokenEnc as it stands).
std::string encodeConfig(const Config& config);

// Decodes the file's text into config following the file's rules; the error text on failure.
Error decodeConfig(const std::string& text, Config& config);

}  // namespace nubo
