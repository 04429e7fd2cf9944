/*
 * Keeps the table of routes and decides from a request's header which of them may run. The
 * constructor fills the table through add; match then walks it by path, method and admission, and
 * gives back either a route or a finished refusal. run is a separate step, so the caller can read
 * the body or change threads in between. A match points into the table, which must therefore not
 * grow once requests are served.
 */
#include "panel/router.h"

#include "panel/asset_route.h"
#include "panel/page_route.h"
#include "panel/pair_routes.h"
#include "panel/printer_routes.h"
#include "panel/small_routes.h"
#include "panel/state_stream.h"
#include "panel/support_report.h"
#include "panel/system_facts.h"
#include "panel/ticket_routes.h"

namespace nubo {

bool Route::matchesPath(const std::string& requestPath) const {
  // Tested before the prefix rule, because "/" also ends in a slash and would otherwise match
  // every path. With "/assets/", a request for "/assets/a.js" matches and "/assets" does not.
  if (path == "/") return requestPath == "/";
  if (path.ends_with('/')) return requestPath.starts_with(path);
  return requestPath == path;
}

bool Route::allowsMethod(const std::string& requestMethod) const {
  return requestMethod == method || (method == "GET" && requestMethod == "HEAD");
}

LocalHandler::LocalHandler(PanelParts parts, int port) : parts_(parts), hosts_(port) {
  // The handlers below capture this reference to the member, not to a local object, so it stays
  // valid after the constructor ends.
  const AllowedHosts& hosts = hosts_;
  using enum RunMode;
  using enum Admission;
  // Routes that need only the agent state.
  auto state = [](HttpResponse (*h)(App&, const HttpRequest&)) {
    // h is captured by value, since the parameter is gone by the time the handler runs.
    return [h](const PanelParts& p, const HttpRequest& r) { return h(p.app, r); };
  };
  add("GET /{$}", Host, Inline,
      [&hosts](const PanelParts& p, const HttpRequest& r) { return handlePage(p.app, hosts, r); });
  add("GET /assets/", Open, Inline,
      [](const PanelParts&, const HttpRequest& r) { return handleAsset(r); });
  // Starts the browser; kept off the I/O thread like any call out of the process.
  add("POST /internal/show", HandOver, Blocking,
      [&hosts](const PanelParts& p, const HttpRequest& r) { return handleShow(p.app, hosts, r); });
  add("POST /api/setup-done", Guard, Blocking, state(handleSetupDone));
  add("POST /api/hide", Guard, Inline, state(handleHide));
  add("GET /api/state", Guard, Inline, state(handleState));
  add("GET /api/events", Stream, EventStream, [&hosts](const PanelParts& p, const HttpRequest& r) {
    return openEventStream(p.app, hosts, r);
  });
  add("GET /api/devices", Guard, Inline, handleDevices);
  add("POST /api/pair", Guard, Blocking, handlePair);
  add("POST /api/unpair", Guard, Blocking, handleUnpair);
  add("POST /api/printer", Guard, Blocking, handlePrinter);
  add("POST /api/printer-check", Guard, Blocking, handlePrinterCheck);
  add("GET /api/system", Guard, Blocking, state(handleSystem));
  add("GET /api/report", Guard, Blocking, handleReport);
  add("POST /api/setup", Guard, Blocking, handleSetup);
  add("POST /api/network-scan", Guard, Blocking, handleNetworkScan);
  add("POST /api/test", Guard, Blocking, handleTest);
  add("POST /api/drawer", Guard, Blocking, handleDrawer);
  add("POST /api/drawer-pin", Guard, Blocking, handleDrawerPin);
  add("POST /api/uninstall", Guard, Inline, state(handleUninstall));
  // Drawing a ticket takes a few milliseconds, and a reprint waits for the printer.
  add("GET /api/ticket", Guard, Blocking, handleTicket);
  add("GET /api/ticket-png", Guard, Blocking, handleTicketPicture);
  add("POST /api/reprint", Guard, Blocking, handleReprint);
}

void LocalHandler::add(std::string pattern, Admission admission, RunMode mode,
                       RouteHandler handler) {
  // "GET /api/state" splits at its first space into the method and the path; a pattern has to
  // contain that space.
  auto space = pattern.find(' ');
  Route route;
  route.method = pattern.substr(0, space);
  route.path = pattern.substr(space + 1);
  if (route.path == "/{$}") route.path = "/";
  route.admission = admission;
  route.mode = mode;
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

std::optional<HttpResponse> LocalHandler::admit(const Route& route,
                                                const HttpRequest& request) const {
  switch (route.admission) {
    case Admission::Open:
      return std::nullopt;
    case Admission::Host:
      return admitPage(hosts_, request);
    case Admission::Guard:
      return guard(hosts_, parts_.app.uiToken(), request);
    case Admission::Stream:
      return admitStream(hosts_, parts_.app.uiToken(), request);
    case Admission::HandOver:
      return admitHandOver(hosts_, parts_.app.ipcSecret(), request);
  }
  // Reached only with a value outside the enum, and then it refuses instead of letting the request
  // through.
  return plainRefusal(500, "error interno");
}

LocalHandler::Match LocalHandler::match(const HttpRequest& request) const {
  if (auto bad = headerRefusal(request)) return {nullptr, std::move(bad)};
  std::string allow;
  for (const Route& route : routes_) {
    if (!route.matchesPath(request.path)) continue;
    if (!route.allowsMethod(request.method)) {
      // The path fits but the method does not, so the method is noted and the search goes on, as a
      // later route may share the path. A POST to /api/state ends as 405 with "GET, HEAD" in
      // Allow.
      if (!allow.empty()) allow += ", ";
      allow += route.method == "GET" ? "GET, HEAD" : route.method;
      continue;
    }
    // The first route that fits both path and method decides; after its refusal no other route is
    // tried.
    if (auto refusal = admit(route, request)) return {nullptr, std::move(refusal)};
    return {&route, std::nullopt};
  }
  if (allow.empty()) return {nullptr, plainRefusal(404, "no encontrado")};
  HttpResponse r = plainRefusal(405, "método no permitido");
  r.setHeader("Allow", allow);
  return {nullptr, std::move(r)};
}

}  // namespace nubo
