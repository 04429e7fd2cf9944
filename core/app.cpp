/*
 * Keeps the agent's shared state and turns each change to it into a saved record, a signal, or
 * both. Configuration changes are made under mu_, copied with a version number, written to disk
 * under saveMu_, and the save's outcome is then recorded back under mu_. Setters of displayed
 * state compare and store under mu_, release it, and then call changed(), which wakes subscribers
 * and runs the observer. Readers get copies, or the whole state as JSON from stateJSON(), taken
 * under one hold of mu_.
 */
#include "core/app.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/json_writer.h"
#include "core/log.h"

namespace nubo {

std::string hostName() {
  // Zero-filled and passed as one byte shorter than it is, so the text stays terminated even if
  // gethostname fills all the space it is given.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void writeJSON(JsonWriter& w, const PrinterStatus& p) {
  w.beginObject()
      .member("name", p.Name)
      .member("kind", p.Kind)
      .member("ok", p.OK)
      .member("detail", p.Detail);
  if (!p.Proof.empty()) w.member("proof", p.Proof);
  w.endObject();
}

void writeJSON(JsonWriter& w, const PrinterDevice& d) {
  w.beginObject()
      .member("maker", d.Maker)
      .member("model", d.Model)
      .member("serial", d.Serial)
      .member("twins", d.Twins)
      .endObject();
}

void writeJSON(JsonWriter& w, const JobLog& e) {
  w.beginObject().member("id", e.ID).member("kind", e.Kind).member("ok", e.OK);
  if (!e.Error.empty()) w.member("error", e.Error);
  w.member("at", e.At.rfc3339()).member("source", e.Source);
  if (!e.State.empty()) w.member("state", e.State);
  if (!e.Drawer.empty()) w.member("drawer", e.Drawer);
  w.endObject();
}

void writeJSON(JsonWriter& w, const DrawerState& d) {
  w.beginObject().member("sensor", d.Sensor).member("left_open", d.LeftOpen).endObject();
}

// Works on its own copy: a non-empty recordError overrides OK and Detail, while Name, Kind and
// Proof pass through unchanged.
PrinterStatus withJobsRecordError(PrinterStatus status, const std::string& recordError) {
  if (!recordError.empty()) {
    status.OK = false;
    status.Detail = recordError;
  }
  return status;
}

App::App(AppSettings settings, Config cfg, Error notSaved)
    : settings_(std::move(settings)), notSaved_(std::move(notSaved)) {
  MutexLock lock(mu_);
  // Token has to be read before the next line moves cfg away. A stored token only gives
  // "connecting"; confirmConnection or setConn moves it on from there.
  conn_ = cfg.Token.empty() ? kConnUnpaired : kConnConnecting;
  cfg_ = std::move(cfg);
  if (notSaved_) saveError_ = notSaved_.userText();
}

Config App::config() const {
  MutexLock lock(mu_);
  return cfg_;
}

Error App::updateConfig(const std::function<void(Config&)>& change, Notice notice) {
  return updateState([&change](Config& c, Connection&) { change(c); }, notice);
}

// change edits cfg_ in place while mu_ is held, so it must not call App functions that lock mu_,
// such as config() or token(). The Connection it gets is a scratch copy, written back afterwards.
Error App::updateState(const std::function<void(Config&, Connection&)>& change, Notice notice) {
  Config copy;
  uint64_t version;
  bool differs;
  {
    MutexLock lock(mu_);
    const Config before = cfg_;
    Connection conn{conn_, connErr_};
    change(cfg_, conn);
    differs = cfg_ != before || conn.word != conn_ || conn.message != connErr_;
    conn_ = std::move(conn.word);
    connErr_ = std::move(conn.message);
    copy = cfg_;
    // The number is taken in the same lock as the copy, so a higher version always means a later
    // record. It rises even when change altered nothing, and the save is still attempted.
    version = ++cfgVersion_;
  }
  Error err = saveCopy(copy, version);
  // With notSaved_ set, every save would fail for the same reason, so logging it each time would
  // only repeat it.
  if (err && !notSaved_) logf("guardar configuración: %v", err);
  // Called in its own statement because inside the condition below, short-circuiting on differs
  // would skip recording the result.
  const bool shownChanged = noteSaveResult(err, version);
  if (differs || shownChanged || notice == Notice::Always) changed();
  return err;
}

Error App::saveAgain() {
  if (notSaved_) return notSaved_;
  Config copy;
  uint64_t version;
  {
    MutexLock lock(mu_);
    if (saveError_.empty()) return {};
    copy = cfg_;
    // The retry reuses the current version instead of raising it, since the record itself has not
    // changed.
    version = cfgVersion_;
  }
  Error err = saveCopy(copy, version);
  if (noteSaveResult(err, version)) {
    // A failure that goes on was logged when it started.
    if (!err) logf("configuración guardada de nuevo");
    changed();
  }
  return err;
}

std::string App::saveError() const {
  MutexLock lock(mu_);
  return saveError_;
}

bool App::noteSaveResult(const Error& err, uint64_t version) {
  MutexLock lock(mu_);
  // The result of an older change's save says nothing once a newer one has been told.
  if (version < saveNoted_) return false;
  // Equal versions get past the check above, which saveAgain relies on: if change 7 failed and its
  // retry succeeds, 7 < 7 is false and the error is cleared.
  saveNoted_ = version;
  std::string shown = err ? err.userText() : std::string();
  if (shown == saveError_) return false;
  saveError_ = std::move(shown);
  return true;
}

Error App::saveCopy(const Config& copy, uint64_t version) {
  if (settings_.cfgPath.empty()) return {};
  if (notSaved_) return notSaved_;
  // Concurrent saves queue here and may arrive out of order. If change 6 is written before change
  // 5 gets the lock, 5 <= 6 makes change 5 return success without overwriting the newer record.
  MutexLock lock(saveMu_);
  // A change made later was written first: its copy already holds this one.
  if (version <= savedVersion_) return {};
  Config record = copy;
  if (Error e = saveConfig(settings_.cfgPath, record)) return e;
  // Advanced only after a successful write, so a failed version can be tried again.
  savedVersion_ = version;
  return {};
}

bool App::paired() const {
  MutexLock lock(mu_);
  return !cfg_.Token.empty();
}

std::string App::token() const {
  MutexLock lock(mu_);
  return cfg_.Token;
}

std::string App::currentPrinter() const {
  MutexLock lock(mu_);
  return cfg_.Printer;
}

int64_t App::drawerPin() const {
  MutexLock lock(mu_);
  return cfg_.DrawerPin;
}

void App::setConn(const std::string& word, const std::string& message) {
  bool differs;
  {
    MutexLock lock(mu_);
    differs = word != conn_ || message != connErr_;
    conn_ = word;
    connErr_ = message;
  }
  // Called after mu_ is released, because the observer may read this state back and mu_ is not
  // re-entrant.
  if (differs) changed();
}

void App::confirmConnection() {
  bool differs;
  {
    MutexLock lock(mu_);
    // Test and update share one hold of the lock, so an "offline" set by another thread cannot be
    // overwritten with "ok".
    differs = conn_ == kConnConnecting;
    if (differs) {
      conn_ = kConnOK;
      connErr_.clear();
    }
  }
  if (differs) changed();
}

Connection App::connection() const {
  MutexLock lock(mu_);
  return Connection{conn_, connErr_};
}

void App::setPrinterStatus(PrinterStatus status) {
  bool differs;
  std::string news;
  {
    MutexLock lock(mu_);
    differs = status != printer_;
    // Narrower than the comparison above: a change in Kind or Proof alone signals the panel but
    // writes no log line. The text is built here because status is moved from below.
    if (status.Name != printer_.Name || status.OK != printer_.OK ||
        status.Detail != printer_.Detail) {
      news = sformat("impresora %q: %s", status.Name, status.Detail);
    }
    printer_ = std::move(status);
  }
  // The reason a printer stopped or came back is what support asks first.
  if (!news.empty()) Logger::line(news);
  if (differs) changed();
}

PrinterStatus App::printerStatus() const {
  MutexLock lock(mu_);
  return printer_;
}

void App::setPrinterDevice(PrinterDevice device) {
  bool differs;
  {
    MutexLock lock(mu_);
    differs = device != printerDevice_;
    printerDevice_ = std::move(device);
  }
  if (differs) changed();
}

PrinterDevice App::printerDevice() const {
  MutexLock lock(mu_);
  return printerDevice_;
}

void App::setSuggestedPrinter(std::string target) {
  bool differs;
  {
    MutexLock lock(mu_);
    differs = target != suggestedPrinter_;
    suggestedPrinter_ = std::move(target);
  }
  if (differs) changed();
}

void App::setDrawerState(DrawerState state) {
  bool differs;
  {
    MutexLock lock(mu_);
    differs = state != drawer_;
    drawer_ = std::move(state);
  }
  if (differs) changed();
}

DrawerState App::drawerState() const {
  MutexLock lock(mu_);
  return drawer_;
}

void App::addLog(JobLog entry) {
  {
    MutexLock lock(mu_);
    recent_.insert(recent_.begin(), std::move(entry));
    // Newest entries sit at the front, so resizing drops the oldest: a 16th entry pushes out the
    // one at the back.
    if (recent_.size() > kMaxRecent) recent_.resize(kMaxRecent);
  }
  changed();
}

void App::replaceLog(JobLog entry) {
  {
    MutexLock lock(mu_);
    // Searching from the front finds the newest match, which is replaced where it stands and keeps
    // its place in the list. An entry that has already dropped off is added at the front as new.
    auto same = std::find_if(recent_.begin(), recent_.end(), [&](const JobLog& e) {
      return e.ID == entry.ID && e.Source == entry.Source;
    });
    if (same != recent_.end()) {
      *same = std::move(entry);
    } else {
      recent_.insert(recent_.begin(), std::move(entry));
      if (recent_.size() > kMaxRecent) recent_.resize(kMaxRecent);
    }
  }
  changed();
}

std::vector<JobLog> App::recent() const {
  MutexLock lock(mu_);
  return recent_;
}

void App::setJobsRecordError(std::string text) {
  {
    MutexLock lock(mu_);
    // Returning here skips changed(), so repeating the same text signals nobody.
    if (text == jobsRecordError_) return;
    jobsRecordError_ = std::move(text);
  }
  changed();
}

std::string App::jobsRecordError() const {
  MutexLock lock(mu_);
  return jobsRecordError_;
}

void App::changed() {
  std::function<void()> observer;
  {
    MutexLock lock(subMu_);
    for (const auto& channel : subs_) channel->offer();
    // Copied so that it runs after subMu_ is released; an observer can then call subscribe or
    // setChangeObserver without deadlocking.
    observer = observer_;
  }
  if (observer) observer();
}

void App::setChangeObserver(std::function<void()> observer) {
  MutexLock lock(subMu_);
  observer_ = std::move(observer);
}

std::shared_ptr<OneSlotChannel> App::subscribe() {
  auto channel = std::make_shared<OneSlotChannel>();
  MutexLock lock(subMu_);
  // The set shares ownership, so a channel stays alive and keeps receiving tokens until
  // unsubscribe. Only later changes are offered, so a reader should subscribe before taking its
  // first snapshot.
  subs_.insert(channel);
  return channel;
}

void App::unsubscribe(const std::shared_ptr<OneSlotChannel>& channel) {
  MutexLock lock(subMu_);
  subs_.erase(channel);
}

std::size_t App::subscriberCount() {
  MutexLock lock(subMu_);
  return subs_.size();
}

std::string App::stateJSON() const {
  // Held for the whole build so the fields agree with each other. Code below must use the members
  // directly, since getters such as paired() would lock mu_ again.
  MutexLock lock(mu_);
  JsonWriter w;
  // Keys in ascending byte order.
  w.beginObject();
  w.member("agent_name", cfg_.AgentName);
  // A key that is a prefix of another sorts first: conn before conn_error, printer before
  // printer_device.
  w.member("conn", conn_);
  w.member("conn_error", connErr_);
  w.key("drawer");
  writeJSON(w, drawer_);
  w.member("drawer_pin", cfg_.DrawerPin);
  w.member("host", hostName());
  w.member("org_name", cfg_.OrgName);
  w.member("os", "other");
  // The snapshot tells only whether a token exists, not its value.
  w.member("paired", !cfg_.Token.empty());
  w.member("pending_drawer_logs", static_cast<int64_t>(cfg_.PendingDrawerLogs.size()));
  w.key("printer");
  // The override applies to a copy, so printer_ and printerStatus() keep the result of the last
  // check.
  writeJSON(w, withJobsRecordError(printer_, jobsRecordError_));
  w.key("printer_device");
  writeJSON(w, printerDevice_);
  w.member("printer_target", cfg_.Printer);
  w.key("recent");
  // An empty list is written as null, not as [], so readers of the snapshot must accept both
  // forms.
  if (recent_.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const JobLog& e : recent_) writeJSON(w, e);
    w.endArray();
  }
  w.member("save_error", saveError_);
  w.member("server", settings_.serverURL);
  w.member("setup_done", cfg_.SetupDone);
  w.member("suggested_printer", suggestedPrinter_);
  w.member("version", agentVersion);
  w.endObject();
  return w.take();
}

void App::setShowUIHook(std::function<void()> show) {
  MutexLock lock(mu_);
  showUI_ = std::move(show);
}

void App::setUnpairHook(std::function<void()> hook) {
  MutexLock lock(mu_);
  unpairHook_ = std::move(hook);
}

void App::runUnpairHook() {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    // Copied out so the hook can call back into App; a hook replaced meanwhile takes effect on the
    // next run.
    hook = unpairHook_;
  }
  if (hook) hook();
}

bool App::showUI() {
  std::function<void()> hook;
  {
    MutexLock lock(mu_);
    hook = showUI_;
  }
  if (!hook) return false;
  hook();
  return true;
}

}  // namespace nubo
