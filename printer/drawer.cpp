#include "printer/drawer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/app.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "printer/print_gate.h"

namespace nubo {

std::string drawerPulse(int64_t pin) {
  return std::string{'\x1b', 'p', pin == 1 ? '\x01' : '\x00', '\x19', '\xfa'};
}

std::optional<int64_t> pinFromJSON(const boost::json::value& v) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    return v.get_uint64() > static_cast<uint64_t>(kMax) ? kMax
                                                        : static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double t = std::trunc(v.get_double());
    // Converting a double outside the int64 range is undefined, so the ends are checked first
    // (2^63 is exact as a double; -2^63 is the lowest value that converts).
    if (std::isnan(t)) return 0;
    if (t >= 9223372036854775808.0) return kMax;
    if (t < -9223372036854775808.0) return kMin;
    return static_cast<int64_t>(t);
  }
  return std::nullopt;
}

std::size_t uploadedAtFront(const std::vector<DrawerLog>& pending,
                            const std::vector<DrawerLog>& sent) {
  // Openings only ever go on the end of the list and the cap of 500 only drops from its front,
  // so what is left of the sent copy is a tail of it that now starts the list, followed by the
  // openings made during the upload. The longest tail of sent that the list starts with is that
  // part: entries carry their opening time to the nanosecond, so a later opening does not
  // compare equal to a sent one. Counting the sent entries instead would also remove unsent
  // openings whenever the cap dropped some sent ones during the upload.
  for (std::size_t m = std::min(pending.size(), sent.size()); m > 0; --m) {
    if (std::equal(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(m),
                   sent.end() - static_cast<std::ptrdiff_t>(m))) {
      return m;
    }
  }
  return 0;
}

std::string drawerLogBody(const std::vector<DrawerLog>& events) {
  JsonWriter w;
  w.beginObject().key("events").beginArray();
  for (const DrawerLog& e : events) {
    w.beginObject().member("at", e.At.rfc3339()).member("reason", e.Reason).endObject();
  }
  w.endArray().endObject();
  return w.take();
}

Error openDrawerLocal(PrintGate& printer, const Context& ctx, const std::string& reason,
                      int64_t pin) {
  App& app = printer.app();
  // The drawer's sensor just before the pulse: what the pulse changes tells whether it opened.
  const std::optional<bool> before = printer.drawer().levelNow(ctx);
  Error err = printer.print(ctx, drawerPulse(pin), kDrawerDocumentName);
  const char* opening = pin == 1 ? "B" : "A";
  if (err) {
    app.addLog(JobLog{randomHex(4), "drawer", false, err.userText(), Timestamp::now(), "local"});
    logf("abrir el cajón (apertura %s) desde este ordenador: %v", opening, err);
    return err;
  }
  logf("cajón abierto desde este ordenador (apertura %s): %s", opening, reason);
  Error saved = app.updateConfig([&](Config& c) {
    auto& pending = c.PendingDrawerLogs;
    pending.push_back(DrawerLog{Timestamp::now(), reason});
    if (pending.size() > kMaxPendingDrawerLogs) {
      pending.erase(pending.begin(),
                    pending.end() - static_cast<std::ptrdiff_t>(kMaxPendingDrawerLogs));
    }
  });
  // Kept in memory all the same: uploaded before a restart, it is not lost.
  app.kick();
  if (saved) {
    // The drawer is open; the person at the till must know that its record may be lost.
    err = Error::withUserText(
        "cajón abierto, apertura sin guardar: " + saved.text(),
        "El cajón se ha abierto, pero su apertura no queda guardada: " + saved.userText());
  }
  JobLog entry{randomHex(4), "drawer", err.ok(), err.userText(), Timestamp::now(), "local"};
  app.addLog(entry);
  // Whether it opened goes into this entry once the drawer has said so.
  printer.drawer().pulsed(std::move(entry), before);
  return err;
}

}  // namespace nubo
