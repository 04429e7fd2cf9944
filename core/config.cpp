#include "core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>

#include "core/base64.h"
#include "core/file_util.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace nubo {

namespace json = boost::json;

namespace {

// A configuration larger than this is not ours: 500 drawer records take about 50 KB.
constexpr std::size_t kMaxConfigBytes = 16 << 20;

Error decodeTime(const json::value& v, std::string_view name, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return decodeValueTypeError(v, name, "fecha");
  auto t = Timestamp::parse(std::string_view(v.get_string()));
  if (!t) {
    return Error::msg("fecha no válida en el campo " + std::string(name) + ": " +
                      quote(std::string_view(v.get_string())));
  }
  out = *t;
  return {};
}

Error decodeDrawerLog(const json::value& v, DrawerLog& out) {
  return decodeObject(v, "pending_drawer_logs",
                      {{"at", [&](const json::value& at) { return decodeTime(at, "at", out.At); }},
                       field("reason", out.Reason)});
}

// An identity that does not read is dropped on its own: the target it was kept beside then
// means what it says, as in a file written before identities were kept, and the pairing and
// the pending drawer openings are not lost over a field the agent can do without.
Error decodeIdentity(const json::value& v, UsbIdentity& out) {
  UsbIdentity read;
  Error e =
      decodeObject(v, "printer_identity",
                   {field("device_id", read.DeviceID), field("vendor_id", read.VendorID),
                    field("product_id", read.ProductID), field("serial", read.Serial),
                    field("manufacturer", read.Manufacturer), field("product", read.Product)});
  out = e ? UsbIdentity{} : std::move(read);
  return {};
}

// The drawer's sensor level is learned again by the next pulse: a value this agent does not know
// is dropped rather than failing the whole file.
Error decodeOpenLevel(const json::value& v, std::string& out) {
  if (v.is_null()) return {};
  out.clear();
  if (v.is_string() && (v.get_string() == kDrawerOpenHigh || v.get_string() == kDrawerOpenLow)) {
    out = std::string(v.get_string());
  }
  return {};
}

}  // namespace

Error decodeConfig(const std::string& text, Config& c) {
  // "token" is deliberately not a field: the token is only ever read back from "token_enc".
  return decodeBody(text, [&](const json::value& root) {
    return decodeObject(
        root, {field("server", c.Server),
               field("token_enc", c.TokenEnc),
               field("agent_id", c.AgentID),
               field("agent_name", c.AgentName),
               field("org_name", c.OrgName),
               field("printer", c.Printer),
               {"printer_identity",
                [&](const json::value& v) { return decodeIdentity(v, c.PrinterIdentity); }},
               field("drawer_pin", c.DrawerPin),
               {"drawer_open_level",
                [&](const json::value& v) { return decodeOpenLevel(v, c.DrawerOpenLevel); }},
               field("setup_done", c.SetupDone),
               field("printer_manual", c.PrinterManual),
               {"pending_drawer_logs", [&](const json::value& v) {
                  if (v.is_null()) return Error();
                  return decodeArray(v, "pending_drawer_logs", c.PendingDrawerLogs,
                                     decodeDrawerLog);
                }}});
  });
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
  if (!c.PrinterIdentity.empty()) {
    const UsbIdentity& id = c.PrinterIdentity;
    w.key("printer_identity")
        .beginObject()
        .member("device_id", id.DeviceID)
        .member("vendor_id", id.VendorID)
        .member("product_id", id.ProductID)
        .member("serial", id.Serial)
        .member("manufacturer", id.Manufacturer)
        .member("product", id.Product)
        .endObject();
  }
  w.member("drawer_pin", c.DrawerPin);
  text("drawer_open_level", c.DrawerOpenLevel);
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

LoadedConfig loadConfig(const std::string& path) {
  std::string text;
  bool tooLarge = false;
  if (Error e = readFile(path, text, kMaxConfigBytes, &tooLarge)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};  // never saved yet
    logf("configuración inaccesible, se empieza de cero y no se guardarán los cambios: %v", e);
    return {Config{}, false,
            Error::withUserText("no se guardan los cambios: configuración inaccesible: " + e.text(),
                                "No se puede leer la configuración (" + e.userText() +
                                    "); no se guarda ningún cambio")};
  }

  Config c;
  Error e = tooLarge
                ? Error::msg("el fichero pasa de " + std::to_string(kMaxConfigBytes) + " bytes")
                : decodeConfig(text, c);
  if (e) {
    // The first save would replace the file, and with it the pairing and any drawer openings
    // not yet uploaded that support could still pick out of it by hand.
    const std::string kept = path + ".damaged";
    if (Error copyError = copyFileDurably(path, kept)) {
      logf("configuración ilegible, se empieza de cero y no se guardarán los cambios: %v", e);
      logf("copiar la configuración ilegible: %v", copyError);
      return {Config{}, false,
              Error::withUserText("no se guardan los cambios: configuración ilegible sin copia: " +
                                      copyError.text(),
                                  "La configuración está dañada y no se pudo apartar una copia (" +
                                      copyError.userText() + "); no se guarda ningún cambio")};
    }
    logf("configuración ilegible, se guarda una copia en %q y se empieza de cero: %v", kept, e);
    return {};
  }
  if (!c.TokenEnc.empty()) {
    if (auto token = base64Decode(c.TokenEnc)) c.Token = std::move(*token);
  }
  return {std::move(c), true, {}};
}

Error saveConfig(const std::string& path, Config& c) {
  c.TokenEnc = c.Token.empty() ? std::string() : base64Encode(c.Token);
  return writeFileDurably(path, encodeConfig(c));
}

}  // namespace nubo
