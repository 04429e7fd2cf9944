#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "core/base64.h"
#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace nubo {

namespace json = boost::json;

namespace {

// A configuration larger than this is not ours: 500 drawer records take about 50 KB.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

bool keyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Finds which of the names the key stands for: an exact match first, then one without regard to
// letter case. Returns -1 when none.
template <std::size_t N>
int fieldIndex(std::string_view key, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (keyMatches(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

std::string typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

Error typeError(const json::value& v, std::string_view field, std::string_view want) {
  return Error::msg("no se puede leer " + typeName(v) + " como " + std::string(want) +
                    " en el campo " + std::string(field));
}

Error setString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "texto");
  out = std::string(v.get_string());
  return {};
}

Error setBool(const json::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return typeError(v, field, "booleano");
  out = v.get_bool();
  return {};
}

Error setInt(const json::value& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (!v.is_int64()) return typeError(v, field, "entero");
  out = v.get_int64();
  return {};
}

Error setTime(const json::value& v, std::string_view field, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, field, "fecha");
  auto t = Timestamp::parse(std::string_view(v.get_string()));
  if (!t) {
    return Error::msg("fecha no válida en el campo " + std::string(field) + ": " +
                      quote(std::string_view(v.get_string())));
  }
  out = *t;
  return {};
}

Error decodeDrawerLog(const json::value& v, DrawerLog& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return typeError(v, "pending_drawer_logs", "registro");
  static const std::string_view names[] = {"at", "reason"};
  for (const auto& member : v.get_object()) {
    switch (fieldIndex(member.key(), names)) {
      case 0:
        if (Error e = setTime(member.value(), "pending_drawer_logs.at", out.At)) return e;
        break;
      case 1:
        if (Error e = setString(member.value(), "pending_drawer_logs.reason", out.Reason)) return e;
        break;
      default:
        break;
    }
  }
  return {};
}

Error decodeLogs(const json::value& v, std::vector<DrawerLog>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return typeError(v, "pending_drawer_logs", "lista");
  std::vector<DrawerLog> logs;
  for (const auto& item : v.get_array()) {
    DrawerLog log;
    if (Error e = decodeDrawerLog(item, log)) return e;
    logs.push_back(std::move(log));
  }
  out = std::move(logs);
  return {};
}

}  // namespace

Error decodeConfig(const std::string& text, Config& c) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return Error::msg(ec.message());
  if (root.is_null()) return {};
  if (!root.is_object()) return typeError(root, "(raíz)", "objeto");

  static const std::string_view names[] = {
      "server",  "token_enc",  "agent_id",   "agent_name",     "org_name",
      "printer", "drawer_pin", "setup_done", "printer_manual", "pending_drawer_logs",
  };
  for (const auto& member : root.get_object()) {
    const json::value& v = member.value();
    Error e;
    switch (fieldIndex(member.key(), names)) {
      case 0:
        e = setString(v, names[0], c.Server);
        break;
      case 1:
        e = setString(v, names[1], c.TokenEnc);
        break;
      case 2:
        e = setString(v, names[2], c.AgentID);
        break;
      case 3:
        e = setString(v, names[3], c.AgentName);
        break;
      case 4:
        e = setString(v, names[4], c.OrgName);
        break;
      case 5:
        e = setString(v, names[5], c.Printer);
        break;
      case 6:
        e = setInt(v, names[6], c.DrawerPin);
        break;
      case 7:
        e = setBool(v, names[7], c.SetupDone);
        break;
      case 8:
        e = setBool(v, names[8], c.PrinterManual);
        break;
      case 9:
        e = decodeLogs(v, c.PendingDrawerLogs);
        break;
      default:
        break;  // unknown keys, "token" among them, are ignored
    }
    if (e) return e;
  }
  return {};
}

std::string encodeConfig(const Config& c) {
  JsonWriter w(JsonWriter::Layout::Indented);
  w.beginObject();
  auto text = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.member(key, v);
  };
  text("server", c.Server);
  text("token_enc", c.TokenEnc);
  text("agent_id", c.AgentID);
  text("agent_name", c.AgentName);
  text("org_name", c.OrgName);
  text("printer", c.Printer);
  w.member("drawer_pin", c.DrawerPin);
  w.member("setup_done", c.SetupDone);
  w.member("printer_manual", c.PrinterManual);
  if (!c.PendingDrawerLogs.empty()) {
    w.key("pending_drawer_logs").beginArray();
    for (const DrawerLog& log : c.PendingDrawerLogs) {
      w.beginObject().member("at", log.At.rfc3339()).member("reason", log.Reason).endObject();
    }
    w.endArray();
  }
  w.endObject();
  return w.take();
}

Config loadConfig(const std::string& path) {
  std::string text;
  bool tooLarge = false;
  if (!readFile(path, text, kMaxConfigBytes, &tooLarge)) return Config{};

  Config c;
  Error e = tooLarge
                ? Error::msg("el fichero pasa de " + std::to_string(kMaxConfigBytes) + " bytes")
                : decodeConfig(text, c);
  if (e) {
    logf("configuración ilegible, se empieza de cero: %v", e);
    return Config{};
  }
  if (!c.TokenEnc.empty()) {
    if (auto token = base64Decode(c.TokenEnc)) c.Token = std::move(*token);
  }
  return c;
}

Error saveConfig(const std::string& path, Config& c) {
  c.TokenEnc = c.Token.empty() ? std::string() : base64Encode(c.Token);
  return writeFileDurably(path, encodeConfig(c));
}

}  // namespace nubo
