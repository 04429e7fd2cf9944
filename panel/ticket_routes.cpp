/*
 * Serves a kept ticket in three ways: as JSON with its text, as a PNG picture, and printed again.
 * All three first fetch the raw bytes through ticketBytes, which gives back either the bytes or a
 * finished error reply. The two views draw those bytes anew on each request, and the reprint sends
 * them to the printer and records the job.
 */
#include "panel/ticket_routes.h"

#include <chrono>
#include <optional>
#include <string>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "core/timestamp.h"
#include "printer/kept_tickets.h"
#include "printer/print_gate.h"
#include "render/png_writer.h"
#include "render/ticket_render.h"

namespace nubo {

namespace {

KeptTickets::Time now() {
  return std::chrono::system_clock::now();
}

// The bytes of the ticket the request names, or the reply that says why there are none.
std::optional<HttpResponse> ticketBytes(const PanelParts& parts, const std::string& id,
                                        std::string& bytes) {
  // An empty result means success, with bytes filled in. Past this check callers may use
  // parts.kept without testing it again.
  if (!parts.kept) return replyJSON(Error::msg(kTicketGone));
  if (Error e = parts.kept->bytesOf(id, now(), bytes)) return replyJSON(e);
  return std::nullopt;
}

}  // namespace

HttpResponse handleTicket(const PanelParts& parts, const HttpRequest& request) {
  const std::string id = request.queryParam("id");
  std::string bytes;
  if (auto refusal = ticketBytes(parts, id, bytes)) return *refusal;
  // A second lookup with a later time: the ticket may have gone since its bytes were fetched, so
  // the result is checked again.
  const std::optional<KeptTicket> t = parts.kept->find(id, now());
  if (!t) return replyJSON(Error::msg(kTicketGone));
  const RenderedTicket drawn = renderTicket(bytes);
  JsonWriter w;
  w.beginObject()
      .member("id", t->ID)
      .member("kind", t->Kind)
      .member("at", t->At.rfc3339())
      .member("ok", t->OK)
      .member("error", t->Error)
      .member("size", static_cast<int64_t>(t->Size))
      .member("width", drawn.dots.width())
      .member("height", drawn.dots.height())
      .member("text", drawn.textForm())
      .endObject();
  return replyJSON(w.str(), {});
}

HttpResponse handleTicketPicture(const PanelParts& parts, const HttpRequest& request) {
  std::string bytes;
  if (auto refusal = ticketBytes(parts, request.queryParam("id"), bytes)) return *refusal;
  HttpResponse r;
  // The picture is written straight into the reply's body; if that fails, the half-made reply is
  // dropped for an error in JSON.
  if (Error e = encodePng(renderTicket(bytes).dots, r.body)) return replyJSON(e);
  r.setHeader("Content-Type", "image/png");
  r.setHeader("Cache-Control", "no-store");
  r.setHeader("X-Content-Type-Options", "nosniff");
  return r;
}

HttpResponse handleReprint(const PanelParts& parts, const HttpRequest& request) {
  const boost::json::object body = readJSONBody(request);
  std::string id;
  // A missing id, or one that isn't text, stays empty and is left to the lookup to answer.
  if (const boost::json::value* v = body.if_contains("id"); v && v->is_string()) {
    id = std::string(v->as_string());
  }
  std::string bytes;
  if (auto refusal = ticketBytes(parts, id, bytes)) return *refusal;
  // A reprint never opens the drawer.
  const Error err =
      parts.printer.print(request.ctx, withoutDrawerPulses(bytes), "Velanu reimpresión");
  // Only failures go to the text log, but the job list below gets an entry either way, with a new
  // id of its own. A refused ticket returned earlier and leaves no entry.
  if (err) logf("reimpresión de %q falló: %v", id, err);
  parts.app.addLog(
      JobLog{randomHex(4), kReprintKind, err.ok(), err.userText(), Timestamp::now(), "local"});
  return replyJSON(err);
}

}  // namespace nubo
