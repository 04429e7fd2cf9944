#include "panel/router.h"

#include "panel/pair_routes.h"
#include "panel/asset_route.h"
#include "panel/page_route.h"
#include "panel/small_routes.h"
#include "panel/state_stream.h"
#include "panel/printer_routes.h"

namespace nubo {

bool Route::matchesPath(const std::string& requestPath) const {
  if (path == "/") return requestPath == "/";
  if (path.ends_with('/')) return requestPath.starts_with(path);
  return requestPath == path;
}

bool Route::allowsMethod(const std::string& requestMethod) const {
  return requestMethod == method || (method == "GET" && requestMethod == "HEAD");
}

LocalHandler::LocalHandler(PanelParts parts, int port) : parts_(parts), hosts_(port) {
  const AllowedHosts& hosts = hosts_;
  using enum RunMode;
  // Routes that need only the agent state.
  auto state = [](HttpResponse (*h)(App&, const HttpRequest&)) {
    return [h](const PanelParts& p, const HttpRequest& r) { return h(p.app, r); };
  };
  add("GET /{$}", false, Inline,
      [&hosts](const PanelParts& p, const HttpRequest& r) { return handlePage(p.app, hosts, r); });
  add("GET /assets/", false, Inline,
      [](const PanelParts&, const HttpRequest& r) { return handleAsset(r); });
  // Starts the browser; kept off the I/O thread like any call out of the process.
  add("POST /internal/show", false, Blocking,
      [&hosts](const PanelParts& p, const HttpRequest& r) { return handleShow(p.app, hosts, r); });
  add("POST /api/setup-done", true, Blocking, state(handleSetupDone));
  add("POST /api/hide", true, Inline, state(handleHide));
  add("GET /api/state", true, Inline, state(handleState));
  add("GET /api/events", false, EventStream, [&hosts](const PanelParts& p, const HttpRequest& r) {
    return openEventStream(p.app, hosts, r);
  });
  add("GET /api/devices", true, Inline, state(handleDevices));
  add("POST /api/pair", true, Blocking, handlePair);
  add("POST /api/unpair", true, Blocking, handleUnpair);
  add("POST /api/printer", true, Blocking, handlePrinter);
  add("POST /api/setup", true, Blocking, handleSetup);
  add("POST /api/test", true, Blocking, handleTest);
  add("POST /api/drawer", true, Blocking, handleDrawer);
  add("POST /api/drawer-pin", true, Blocking, handleDrawerPin);
  add("POST /api/uninstall", true, Inline, state(handleUninstall));
}

void LocalHandler::add(std::string pattern, bool guarded, RunMode mode, RouteHandler handler) {
  auto space = pattern.find(' ');
  Route route;
  route.method = pattern.substr(0, space);
  route.path = pattern.substr(space + 1);
  if (route.path == "/{$}") route.path = "/";
  route.guarded = guarded;
  route.mode = mode;
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

LocalHandler::Match LocalHandler::match(const HttpRequest& request) const {
  std::string allow;
  for (const Route& route : routes_) {
    if (!route.matchesPath(request.path)) continue;
    if (!route.allowsMethod(request.method)) {
      if (!allow.empty()) allow += ", ";
      allow += route.method == "GET" ? "GET, HEAD" : route.method;
      continue;
    }
    if (route.guarded) {
      if (auto refusal = guard(hosts_, parts_.app.uiToken(), request)) return {nullptr, std::move(refusal)};
    }
    return {&route, std::nullopt};
  }
  if (allow.empty()) return {nullptr, plainRefusal(404, "no encontrado")};
  HttpResponse r = plainRefusal(405, "método no permitido");
  r.setHeader("Allow", allow);
  return {nullptr, std::move(r)};
}

}  // namespace nubo
