// App: the agent's one shared state object, made once at start-up and never copied.
//
// Operations are grouped by the subsystem that defines them: the agent state here (core/app.cpp),
// printing and the drawer in printer/, the service link in cloud/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel.h"
#include "core/config.h"
#include "core/context.h"
#include "core/durations.h"
#include "core/error.h"
#include "core/timestamp.h"

namespace nubo {

inline constexpr int panelPort = 17321;
inline constexpr const char* agentVersion = "0.1.1";

// The connection words, the only values of App::conn.
inline constexpr const char* kConnUnpaired = "unpaired";
inline constexpr const char* kConnConnecting = "connecting";
inline constexpr const char* kConnOK = "ok";
inline constexpr const char* kConnOffline = "offline";

// Status of the chosen printer at the last check.
struct PrinterStatus {
  std::string Name;    // "name": the target, empty when none is chosen
  std::string Kind;    // "kind": "file" whenever a target is chosen
  bool OK = false;     // "ok"
  std::string Detail;  // "detail": the line the panel shows under the printer

  bool operator==(const PrinterStatus&) const = default;
};

// One entry of the recent-activity list.
struct JobLog {
  std::string ID;      // "id"
  std::string Kind;    // "kind"
  bool OK = false;     // "ok"
  std::string Error;   // "error", left out when empty
  Timestamp At;        // "at"
  std::string Source;  // "source": "velanu" or "local"
};

inline constexpr std::size_t kMaxRecent = 15;

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Set once by start-up before the server and the loops start; read without a lock.
  std::string cfgPath;
  std::string uiToken;
  std::string ipcSecret;
  std::string serverURL;
  Durations durations;             // the product's waits; tests shorten them
  std::function<void()> onChange;  // never set in this system
  OneSlotChannel wakeWork;         // safe for concurrent use

  // ---- State below is protected by mu (not re-entrant). Never held across network traffic,
  // printing or waiting, and never together with subMu or the print lock.
  std::mutex mu;
  Config cfg;
  std::string conn;
  std::string connErr;
  PrinterStatus printer;
  std::vector<JobLog> recent;  // newest first, at most kMaxRecent
  std::map<std::string, std::chrono::system_clock::time_point> doneIDs;
  std::function<void()> showUI;
  std::function<void()> quitUI;

  // ---- subs is protected by subMu.
  std::mutex subMu;
  std::set<std::shared_ptr<OneSlotChannel>> subs;

  // ---- Agent state (core/app.cpp).
  void setConn(const std::string& word, const std::string& message);
  void addLog(JobLog entry);
  void changed();
  std::shared_ptr<OneSlotChannel> subscribe();
  void unsubscribe(const std::shared_ptr<OneSlotChannel>& channel);
  std::string stateJSON();
  bool paired();
  std::string currentPrinter();
  void kick();
  int64_t drawerPin();
  // REQUIRES: mu is held. Saves cfg; a failure is logged, not returned.
  void saveLocked();

  // ---- Printer and drawer (printer/).
  // The one gate to the printer: writes the whole document under the print lock.
  Error print(std::string_view document, std::string_view documentName);
  void refreshPrinter();
  Error openDrawerLocal(const std::string& reason, int64_t pin);
  void flushDrawerLogs(const Context& ctx);

  // ---- Service link (cloud/).
  // One request to the service. body is compact JSON, absent for none; decode receives the body
  // of a success reply and returns its decoding error; absent when the content is not used.
  Error call(const Context& ctx, std::string_view method, std::string_view path,
             const std::string* body,
             const std::function<Error(std::string_view)>& decode = nullptr);
  Error pair(const Context& ctx, const std::string& code);
  void unpairLocal(const std::string& reason);
  void workLoop(const Context& ctx);
  void runJob(const Context& ctx, const std::string& id, const std::string& kind,
              const std::string& payload);
  void heartbeatLoop(const Context& ctx);
};

// The computer's host name; empty when it cannot be read.
std::string hostName();

// JSON forms of the records, in declaration order.
class JsonWriter;
void writeJSON(JsonWriter& w, const PrinterStatus& p);
void writeJSON(JsonWriter& w, const JobLog& entry);

}  // namespace nubo
