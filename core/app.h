// App: the agent's shared state (the configuration record, the connection word, the printer's
// status, the recent activity) and the change signal the panel's streams listen to. Made once at
// start-up and never copied. Its data is reachable only through these member functions, which
// are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/config.h"
#include "core/durations.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/timestamp.h"

namespace nubo {

inline constexpr int panelPort = 17321;
inline constexpr const char* agentVersion = "0.1.1";

// The connection words, the only values of the connection state.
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
  // "proof", left out when empty: what the agent has learned of the printer's word on each
  // ticket (kProofConfirms, kProofNone), nothing while it does not know.
  std::string Proof = {};

  bool operator==(const PrinterStatus&) const = default;
};

inline constexpr const char* kProofConfirms = "confirma cada ticket";
inline constexpr const char* kProofNone = "no puede confirmar";

// The chosen printer's device as the printer side knows it, for the panel: what a USB printer says
// it is, and whether an identical one is plugged in beside it. Empty for any other target.
struct PrinterDevice {
  std::string Maker;   // "maker"
  std::string Model;   // "model"
  std::string Serial;  // "serial", empty when it has none
  bool Twins =
      false;  // "twins": another printer says exactly the same, so they cannot be told apart

  bool operator==(const PrinterDevice&) const = default;
};

// What the cash drawer's own sensor says, as the printer reports it. Empty while no drawer has
// said anything (a one-way printer, a printer that does not report it, or before the first pulse
// whose drawer tells its state).
struct DrawerState {
  std::string Sensor;     // "sensor": kDrawerSensorOpen, kDrawerSensorClosed, or empty
  bool LeftOpen = false;  // "left_open": open for longer than Durations::drawerLeftOpen

  bool operator==(const DrawerState&) const = default;
};

inline constexpr const char* kDrawerSensorOpen = "open";
inline constexpr const char* kDrawerSensorClosed = "closed";

// One entry of the recent-activity list.
struct JobLog {
  std::string ID;      // "id"
  std::string Kind;    // "kind"
  bool OK = false;     // "ok"
  std::string Error;   // "error", left out when empty
  Timestamp At;        // "at"
  std::string Source;  // "source": "velanu" or "local"
  // "state", left out when empty: a ticket whose outcome is not final (kJobWaiting) or not
  // known (kJobUnknown).
  std::string State = {};
  // "drawer", left out when empty: for a drawer opening whose drawer tells its state, whether it
  // opened (kDrawerOpened, kDrawerNotOpened).
  std::string Drawer = {};
};

inline constexpr const char* kDrawerOpened = "abierto";
inline constexpr const char* kDrawerNotOpened = "no se abrió";

// A ticket in the printer that waits for paper (or a closed cover) before it can finish.
inline constexpr const char* kJobWaiting = "waiting";
// A ticket that may or may not have printed: the agent stopped between its first byte and the
// printer's word.
inline constexpr const char* kJobUnknown = "unknown";

inline constexpr std::size_t kMaxRecent = 15;

// The printer's status as the panel and the service are shown it: while the record of printed
// jobs cannot be kept, tickets are refused, and that is the printer's problem as far as the shop
// can tell (not ok, the record's error as its detail).
PrinterStatus withJobsRecordError(PrinterStatus status, const std::string& recordError);

// What start-up decides once, before any thread starts; constant afterwards.
struct AppSettings {
  std::string cfgPath;    // config.json; empty keeps the record in memory only (tests)
  std::string uiToken;    // the panel's token
  std::string ipcSecret;  // the hand-over secret
  std::string serverURL;  // the service's base URL
  Durations durations;    // the product's waits; tests shorten them
};

// The connection word and its message, as the panel shows them.
struct Connection {
  std::string word;
  std::string message;
};

class App {
 public:
  // cfg is the record read at start-up. With notSaved set (a config.json that exists but could not
  // be read) nothing is ever written over the file: every change answers notSaved, and the
  // snapshot carries it as the reason changes are not kept.
  explicit App(AppSettings settings = {}, Config cfg = {}, Error notSaved = {});
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Constant after construction.
  const std::string& cfgPath() const { return settings_.cfgPath; }
  const std::string& uiToken() const { return settings_.uiToken; }
  const std::string& ipcSecret() const { return settings_.ipcSecret; }
  const std::string& serverURL() const { return settings_.serverURL; }
  const Durations& durations() const { return settings_.durations; }

  // ---- The configuration record.
  // A copy of the record as it stands.
  Config config() const EXCLUDES(mu_);
  // When the panel hears of a change: only when it changed something (or whether the save
  // worked), or always (a route whose page redraws on its answer, changed or not).
  enum class Notice { WhenChanged, Always };
  // The one way to change the record: change runs under the state lock, the new record is then
  // written to config.json outside it (in order, durably) and the panel is told once. Returns once
  // the record is on disk, with the save's error when it could not be written (logged here): the
  // change then stays in memory only, the snapshot says that changes are not being kept, and a
  // caller must not answer that it is kept.
  Error updateConfig(const std::function<void(Config&)>& change,
                     Notice notice = Notice::WhenChanged) EXCLUDES(mu_, saveMu_);
  // The same for a change that also sets the connection word and message (a pairing, say): both
  // change under one hold of the lock, so no snapshot shows half of it.
  Error updateState(const std::function<void(Config&, Connection&)>& change,
                    Notice notice = Notice::WhenChanged) EXCLUDES(mu_, saveMu_);
  // Writes the record again while the last save failed, so that changes kept only in memory reach
  // the disk once it takes them; nothing otherwise. Returns the standing failure, if any.
  Error saveAgain() EXCLUDES(mu_, saveMu_);
  // Why changes are not being kept, in the user's words; empty while every change reaches disk.
  std::string saveError() const EXCLUDES(mu_);
  bool paired() const EXCLUDES(mu_);
  std::string token() const EXCLUDES(mu_);
  std::string currentPrinter() const EXCLUDES(mu_);
  int64_t drawerPin() const EXCLUDES(mu_);

  // ---- Connection, printer status and recent activity.
  void setConn(const std::string& word, const std::string& message) EXCLUDES(mu_);
  // The service has just answered this agent's token: "connecting" becomes "ok". Any other word
  // stands, since it belongs to the job loop's latest poll.
  void confirmConnection() EXCLUDES(mu_);
  Connection connection() const EXCLUDES(mu_);
  // Stores the status of the last printer check; tells the panel when it differs.
  void setPrinterStatus(PrinterStatus status) EXCLUDES(mu_);
  PrinterStatus printerStatus() const EXCLUDES(mu_);
  // The chosen printer's device, and the USB printer that discovery suggests now (empty when
  // none); each tells the panel when it differs.
  void setPrinterDevice(PrinterDevice device) EXCLUDES(mu_);
  PrinterDevice printerDevice() const EXCLUDES(mu_);
  void setSuggestedPrinter(std::string target) EXCLUDES(mu_);
  // What the drawer's sensor says now; tells the panel when it differs.
  void setDrawerState(DrawerState state) EXCLUDES(mu_);
  DrawerState drawerState() const EXCLUDES(mu_);
  void addLog(JobLog entry) EXCLUDES(mu_);
  // Replaces the newest entry with the same id and source (a ticket that waited for paper and
  // is now done), or adds it when there is none.
  void replaceLog(JobLog entry) EXCLUDES(mu_);
  std::vector<JobLog> recent() const EXCLUDES(mu_);  // newest first
  // Why tickets are refused because the record of printed jobs cannot be kept, in the user's
  // words; empty while it works. Tells the panel when it changes.
  void setJobsRecordError(std::string text) EXCLUDES(mu_);
  std::string jobsRecordError() const EXCLUDES(mu_);

  // The state snapshot the panel reads: compact JSON, keys in ascending byte order.
  std::string stateJSON() const EXCLUDES(mu_);

  // ---- Change notification.
  // Offers a token to every subscriber. Never blocks. Then runs the observer, if one is set.
  void changed() EXCLUDES(subMu_);
  // Called on the changing thread at every change, after the tokens are offered (outside every
  // lock). For tests that must see each change: a subscriber's one slot folds them together.
  void setChangeObserver(std::function<void()> observer) EXCLUDES(subMu_);
  std::shared_ptr<OneSlotChannel> subscribe() EXCLUDES(subMu_);
  void unsubscribe(const std::shared_ptr<OneSlotChannel>& channel) EXCLUDES(subMu_);
  std::size_t subscriberCount() EXCLUDES(subMu_);

  // ---- The job loop's wake-up: a pairing, a drawer opening or a quit cuts its wait short.
  void kick() { wakeWork_.offer(); }
  OneSlotChannel& workWakeUp() { return wakeWork_; }

  // ---- The desktop side, set by start-up: show the panel. Absent until set.
  void setShowUIHook(std::function<void()> show) EXCLUDES(mu_);
  // Runs the hook, outside the lock; false when none is set.
  bool showUI() EXCLUDES(mu_);

  // ---- What else an unpairing forgets (the kept tickets), set by start-up; run by unpairLocal
  // outside the lock, after the pairing is gone from the configuration.
  void setUnpairHook(std::function<void()> hook) EXCLUDES(mu_);
  void runUnpairHook() EXCLUDES(mu_);

 private:
  // Writes copy, change number version, unless a later change is on disk already.
  Error saveCopy(const Config& copy, uint64_t version) EXCLUDES(saveMu_);
  // Records how the save of change number version went; true when what the panel shows changed.
  bool noteSaveResult(const Error& err, uint64_t version) EXCLUDES(mu_);

  const AppSettings settings_;
  OneSlotChannel wakeWork_;  // safe for concurrent use

  // State below is protected by mu_ (not re-entrant). Never held across network traffic,
  // printing, disk writes or waiting, and never together with subMu_ or saveMu_.
  mutable Mutex mu_;
  Config cfg_ GUARDED_BY(mu_);
  uint64_t cfgVersion_ GUARDED_BY(mu_) = 0;  // counts the changes of cfg_
  std::string conn_ GUARDED_BY(mu_);
  std::string connErr_ GUARDED_BY(mu_);
  PrinterStatus printer_ GUARDED_BY(mu_);
  PrinterDevice printerDevice_ GUARDED_BY(mu_);
  std::string suggestedPrinter_ GUARDED_BY(mu_);
  DrawerState drawer_ GUARDED_BY(mu_);
  std::vector<JobLog> recent_ GUARDED_BY(mu_);  // newest first, at most kMaxRecent
  std::string jobsRecordError_ GUARDED_BY(mu_);
  std::function<void()> showUI_ GUARDED_BY(mu_);
  std::function<void()> unpairHook_ GUARDED_BY(mu_);
  std::string saveError_ GUARDED_BY(mu_);   // userText of the standing save failure
  uint64_t saveNoted_ GUARDED_BY(mu_) = 0;  // the change whose save result saveError_ tells

  // Held while config.json is written; orders the writes of concurrent changes.
  Mutex saveMu_;
  uint64_t savedVersion_ GUARDED_BY(saveMu_) = 0;  // the newest change on disk
  const Error notSaved_;  // set: nothing is ever written (config.json could not be read)

  Mutex subMu_;
  std::set<std::shared_ptr<OneSlotChannel>> subs_ GUARDED_BY(subMu_);
  std::function<void()> observer_ GUARDED_BY(subMu_);
};

// The computer's host name; empty when it cannot be read.
std::string hostName();

// JSON forms of the records, in declaration order.
class JsonWriter;
void writeJSON(JsonWriter& w, const PrinterStatus& p);
void writeJSON(JsonWriter& w, const PrinterDevice& d);
void writeJSON(JsonWriter& w, const JobLog& entry);
void writeJSON(JsonWriter& w, const DrawerState& d);

}  // namespace nubo
