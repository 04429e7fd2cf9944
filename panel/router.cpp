#include "panel/router.h"

#include "cloud/pair_routes.h"
#include "panel/asset_route.h"
#include "panel/page_route.h"
#include "panel/small_routes.h"
#include "panel/state_stream.h"
#include "printer/printer_routes.h"

namespace nubo {

bool Route::matchesPath(const std::string& requestPath) const {
  if (path == "/") return requestPath == "/";
  if (path.ends_with('/')) return requestPath.starts_with(path);
  return requestPath == path;
}

bool Route::allowsMethod(const std::string& requestMethod) const {
  return requestMethod == method || (method == "GET" && requestMethod == "HEAD");
}

LocalHandler::LocalHandler(App& app, int port) : app_(app), hosts_(port) {
  const AllowedHosts& hosts = hosts_;
  using enum RunMode;
  add("GET /{$}", false, Inline,
      [&hosts](App& a, const HttpRequest& r) { return handlePage(a, hosts, r); });
  add("GET /assets/", false, Inline, [](App&, const HttpRequest& r) { return handleAsset(r); });
  // Starts the browser; kept off the I/O thread like any call out of the process.
  add("POST /internal/show", false, Blocking,
      [&hosts](App& a, const HttpRequest& r) { return handleShow(a, hosts, r); });
  add("POST /api/setup-done", true, Blocking, handleSetupDone);
  add("POST /api/hide", true, Inline, handleHide);
  add("GET /api/state", true, Inline, handleState);
  add("GET /api/events", false, EventStream,
      [&hosts](App& a, const HttpRequest& r) { return openEventStream(a, hosts, r); });
  add("GET /api/devices", true, Inline, handleDevices);
  add("POST /api/pair", true, Blocking, handlePair);
  add("POST /api/unpair", true, Blocking, handleUnpair);
  add("POST /api/printer", true, Blocking, handlePrinter);
  add("POST /api/setup", true, Blocking, handleSetup);
  add("POST /api/test", true, Blocking, handleTest);
  add("POST /api/drawer", true, Blocking, handleDrawer);
  add("POST /api/drawer-pin", true, Blocking, handleDrawerPin);
  add("POST /api/uninstall", true, Inline, handleUninstall);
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
      if (auto refusal = guard(hosts_, app_.uiToken, request)) return {nullptr, std::move(refusal)};
    }
    return {&route, std::nullopt};
  }
  if (allow.empty()) return {nullptr, plainRefusal(404, "no encontrado")};
  HttpResponse r = plainRefusal(405, "método no permitido");
  r.setHeader("Allow", allow);
  return {nullptr, std::move(r)};
}

}  // namespace nubo
