/*
 * Answers the panel's requests to find, choose, check and test a printer and to open the cash
 * drawer. Handlers that take a body read the target through targetText and trimSpace or the pin
 * through pinFromJSON, then work through parts.printer and parts.app and reply in JSON. The two
 * ways to a new printer, handleSetupWith and handlePrinter, follow one order: target and identity
 * change in a single updateConfig call, printerChosen runs next, and a failed save is answered
 * last. handlePrinterCheck with a target leaves the configuration alone.
 */
#include "panel/printer_routes.h"

#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <mutex>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "core/utf8.h"
#include "printer/devices.h"
#include "printer/drawer.h"
#include "printer/kept_tickets.h"
#include "printer/network_discovery.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_target.h"
#include "printer/test_ticket.h"
#include "printer/usb_identity.h"

namespace nubo {

namespace {

// White space as Unicode counts it, so a target pasted with a no-break space is trimmed too.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Walks the text one code point at a time and returns a view into s, so s must outlive the result.
// Two spaces, /dev/usb/lp0 and a no-break space give begin 2 and end 14; the two bytes of the last
// space fall away. Text of nothing but white space gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0, end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    auto [c, n] = decodeUtf8(s.substr(i));
    // A length of 0 is stepped over as one byte and kept as text, so the loop moves on whatever
    // the input holds.
    const std::size_t length = n == 0 ? 1 : n;
    if (n == 0 || !isSpace(c)) {
      if (!seen) begin = i;
      seen = true;
      // end moves past every character that is not white space, so spaces inside the text stay.
      end = i + length;
    }
    i += length;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

void writeValue(JsonWriter& w, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.value(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.value(v.get_int64());
      break;
    case boost::json::kind::uint64:
      // Boost.JSON's parser uses uint64 only for integers above the int64 range; writing the
      // digits as they are keeps 18446744073709551615 from turning into -1.
      w.raw(std::to_string(v.get_uint64()));
      break;
    case boost::json::kind::double_:
      w.value(v.get_double());
      break;
    case boost::json::kind::string:
      w.value(std::string_view(v.get_string()));
      break;
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& item : v.get_array()) writeValue(w, item);
      w.endArray();
      break;
    case boost::json::kind::object:
      w.beginObject();
      for (const auto& m : v.get_object()) {
        w.key(m.key());
        writeValue(w, m.value());
      }
      w.endObject();
      break;
  }
}

// The body's "target" as text: a string as it is, a number, boolean, list or object in its
// plain printed form (lists and objects as compact JSON), and "<nil>" when missing or null.
std::string targetText(const boost::json::object& body) {
  const boost::json::value* v = body.if_contains("target");
  if (v == nullptr || v->is_null()) return "<nil>";
  switch (v->kind()) {
    case boost::json::kind::string:
      return std::string(v->get_string());
    case boost::json::kind::bool_:
      return v->get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v->get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v->get_uint64());
    case boost::json::kind::double_: {
      char buf[64];
      // Gives the shortest digits that read back as the same double, so 9.5 stays 9.5. to_chars
      // writes no terminating zero, hence the length taken from res.ptr.
      auto res = std::to_chars(buf, buf + sizeof buf, v->get_double());
      return std::string(buf, res.ptr);
    }
    default: {
      JsonWriter w;
      writeValue(w, *v);
      return w.take();
    }
  }
}

HttpResponse replyStatus(const PrinterStatus& status) {
  JsonWriter w;
  writeJSON(w, status);
  return replyJSON(w.str(), {});
}

}  // namespace

HttpResponse handleSetupWith(const PanelParts& parts, const Context& ctx,
                             const std::function<Error(SetupResult&)>& setup) {
  SetupResult result;
  Error err = setup(result);
  if (err) return replyJSON(err);
  // Without a target the configuration stays untouched and the result is still answered.
  if (!result.Target.empty()) {
    std::string before;
    // PrinterManual stays: found, not chosen by hand. A USB printer found is followed by what it
    // is from now on.
    const UsbIdentity id =
        identityOfTarget(parts.printer.deviceRoots(), result.Target).value_or(UsbIdentity{});
    // The old target is read inside the update, so the log names the value this change replaced.
    // The identity is overwritten even when none was found, or the former printer's would stay
    // beside the new target.
    Error saved = parts.app.updateConfig([&](Config& c) {
      before = c.Printer;
      c.Printer = result.Target;
      c.PrinterIdentity = id;
    });
    logf("impresora encontrada: %q (antes %q)", result.Target, before);
    parts.printer.printerChosen(ctx);
    if (saved) return replyJSON(saved);
  }
  JsonWriter w;
  writeJSON(w, result);
  return replyJSON(w.str(), {});
}

HttpResponse handleSetup(const PanelParts& parts, const HttpRequest& request) {
  return handleSetupWith(parts, request.ctx, setupPrinter);
}

HttpResponse handleTest(const PanelParts& parts, const HttpRequest& request) {
  App& app = parts.app;
  // A copy taken once: the ticket and the log lines name the same printer even if another is
  // chosen while the print waits.
  const Config c = app.config();
  const std::string ticket = localTestPage(c.OrgName, c.AgentName, c.Printer);
  const auto started = std::chrono::steady_clock::now();
  Error err = parts.printer.print(request.ctx, ticket, "Velanu prueba");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  // Built after the print, for failures as well as successes; a ticket that did not come out is
  // also kept and listed.
  JobLog entry{randomHex(4), "test", err.ok(), err.userText(), Timestamp::now(), "local"};
  // Kept before the entry is shown, so the panel can open it at once.
  if (parts.kept) {
    // A failure to keep the ticket is only logged; the reply tells how the print went.
    if (Error e = parts.kept->keep({entry.ID, entry.Kind, entry.At, entry.OK, entry.Error}, ticket,
                                   std::chrono::system_clock::now())) {
      logf("tickets guardados: %v", e);
    }
  }
  app.addLog(std::move(entry));
  if (err) {
    logf("ticket de prueba en %q: %v", c.Printer, err);
  } else {
    logf("ticket de prueba impreso en %q: %d bytes en %d ms", c.Printer, ticket.size(), took);
  }
  return replyJSON(err);
}

HttpResponse handleDrawer(const PanelParts& parts, const HttpRequest& request) {
  const boost::json::object body = readJSONBody(request);
  int64_t pin = parts.app.drawerPin();
  if (const boost::json::value* v = body.if_contains("pin")) {
    // A pin that pinFromJSON does not accept is passed over, and the stored one opens the drawer.
    if (auto given = pinFromJSON(*v)) pin = *given;
  }
  return replyJSON(openDrawerLocal(parts.printer, request.ctx, "Prueba desde el ordenador", pin));
}

HttpResponse handleDevices(const PanelParts& parts, const HttpRequest&) {
  Devices found = discoverDevices(platformListing(parts.printer.deviceRoots()));
  if (parts.network) found.Network = parts.network->printers();
  JsonWriter w;
  writeJSON(w, found);
  return replyJSON(w.str(), {});
}

HttpResponse handleNetworkScan(const PanelParts& parts, const HttpRequest& request) {
  const std::vector<NetworkPrinter> found =
      parts.network ? parts.network->scan(request.ctx) : std::vector<NetworkPrinter>{};
  JsonWriter w;
  w.beginObject().key("printers");
  // Nothing found, or no network part, is answered as {"printers":null} and not as an empty list.
  if (found.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const NetworkPrinter& p : found) writeJSON(w, p);
    w.endArray();
  }
  w.endObject();
  return replyJSON(w.str(), {});
}

HttpResponse handlePrinter(const PanelParts& parts, const HttpRequest& request) {
  const boost::json::object body = readJSONBody(request);
  // The view from trimSpace points into a temporary that lives until the end of this statement, so
  // it is copied into a string here.
  const std::string target(trimSpace(targetText(body)));
  if (target.empty() || target == "<nil>") return replyJSON(Error::msg("elige una impresora"));
  std::string before;
  // A printer picked from the list ("follow": true) is followed by what it is when it is a USB
  // printer; a target typed by hand means exactly what was typed.
  const boost::json::value* follow = body.if_contains("follow");
  // Only a JSON true counts: 1 or "true" leaves the identity empty, which also clears the one
  // stored for the printer before.
  const UsbIdentity id =
      follow != nullptr && follow->is_bool() && follow->get_bool()
          ? identityOfTarget(parts.printer.deviceRoots(), target).value_or(UsbIdentity{})
          : UsbIdentity{};
  Error saved = parts.app.updateConfig([&](Config& c) {
    before = c.Printer;
    c.Printer = target;
    c.PrinterManual = true;
    c.PrinterIdentity = id;
  });
  logf("impresora elegida en el panel: %q (antes %q)", target, before);
  parts.printer.printerChosen(request.ctx);
  return replyJSON(saved);
}

HttpResponse handlePrinterCheck(const PanelParts& parts, const HttpRequest& request) {
  const boost::json::object body = readJSONBody(request);
  // Asks whether the key is there, not whether it has a value: {"target":null} does not fall back
  // to the chosen printer but becomes "<nil>" and is refused below.
  if (!body.contains("target")) {
    parts.printer.refreshPrinter(request.ctx);
    return replyStatus(parts.app.printerStatus());
  }
  const std::string target(trimSpace(targetText(body)));
  if (target.empty() || target == "<nil>") return replyJSON(Error::msg("elige una impresora"));
  if (isNetworkTarget(target)) {
    NetworkTarget network;
    // Parsed only for its error; checkTarget gets the text itself.
    if (Error e = parseNetworkTarget(target, network)) return replyJSON(e);
  } else if (target.front() != '/') {
    return replyJSON(Error::msg(kNotAPrinterFormText));
  }
  // An empty result means that no check was made, so it is answered as a busy printer and not as a
  // status.
  std::optional<PrinterStatus> status = parts.printer.checkTarget(request.ctx, target);
  if (!status) return replyJSON(Error::msg("la impresora está ocupada; vuelve a probar"));
  return replyStatus(*status);
}

}  // namespace nubo
