#include "core/app.h"

#include <unistd.h>

#include <climits>
#include <thread>

#include "core/json_writer.h"
#include "core/log.h"

namespace nubo {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void writeJSON(JsonWriter& w, const PrinterStatus& p) {
  w.beginObject()
      .member("name", p.Name)
      .member("kind", p.Kind)
      .member("ok", p.OK)
      .member("detail", p.Detail)
      .endObject();
}

void writeJSON(JsonWriter& w, const JobLog& e) {
  w.beginObject().member("id", e.ID).member("kind", e.Kind).member("ok", e.OK);
  if (!e.Error.empty()) w.member("error", e.Error);
  w.member("at", e.At.rfc3339()).member("source", e.Source).endObject();
}

void App::setConn(const std::string& word, const std::string& message) {
  bool differs;
  {
    std::lock_guard lock(mu);
    differs = word != conn || message != connErr;
    conn = word;
    connErr = message;
  }
  if (differs) changed();
}

void App::addLog(JobLog entry) {
  {
    std::lock_guard lock(mu);
    recent.insert(recent.begin(), std::move(entry));
    if (recent.size() > kMaxRecent) recent.resize(kMaxRecent);
  }
  changed();
}

void App::changed() {
  if (onChange) std::thread(onChange).detach();
  std::lock_guard lock(subMu);
  for (const auto& channel : subs) channel->offer();
}

std::shared_ptr<OneSlotChannel> App::subscribe() {
  auto channel = std::make_shared<OneSlotChannel>();
  std::lock_guard lock(subMu);
  subs.insert(channel);
  return channel;
}

void App::unsubscribe(const std::shared_ptr<OneSlotChannel>& channel) {
  std::lock_guard lock(subMu);
  subs.erase(channel);
}

std::string App::stateJSON() {
  std::lock_guard lock(mu);
  JsonWriter w;
  // Keys in ascending byte order.
  w.beginObject();
  w.member("agent_name", cfg.AgentName);
  w.member("conn", conn);
  w.member("conn_error", connErr);
  w.member("drawer_pin", cfg.DrawerPin);
  w.member("host", hostName());
  w.member("org_name", cfg.OrgName);
  w.member("os", "other");
  w.member("paired", !cfg.Token.empty());
  w.member("pending_drawer_logs", static_cast<int64_t>(cfg.PendingDrawerLogs.size()));
  w.key("printer");
  writeJSON(w, printer);
  w.member("printer_target", cfg.Printer);
  w.key("recent");
  if (recent.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const JobLog& e : recent) writeJSON(w, e);
    w.endArray();
  }
  w.member("server", serverURL);
  w.member("setup_done", cfg.SetupDone);
  w.member("version", agentVersion);
  w.endObject();
  return w.take();
}

bool App::paired() {
  std::lock_guard lock(mu);
  return !cfg.Token.empty();
}

std::string App::currentPrinter() {
  std::lock_guard lock(mu);
  return cfg.Printer;
}

int64_t App::drawerPin() {
  std::lock_guard lock(mu);
  return cfg.DrawerPin;
}

void App::kick() {
  wakeWork.offer();
}

void App::saveLocked() {
  if (Error e = saveConfig(cfgPath, cfg)) logf("guardar configuración: %v", e);
}

}  // namespace nubo
