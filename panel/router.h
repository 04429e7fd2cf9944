// localHandler: the panel server's one request handler. A router over the sixteen routes that
// applies the request guard where a route needs it and tells the server how each handler must
// run (inline on the I/O thread, on a thread of its own because it can block, or as the live
// stream). Free of the network library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "panel/http_message.h"
#include "panel/guard.h"
#include "panel/http_message.h"
#include "panel/panel_parts.h"

namespace nubo {

enum class RunMode {
  Inline,       // cheap: runs on the I/O thread
  Blocking,     // may wait on the printer, the service or the disk: runs off the I/O thread
  EventStream,  // the handler opens the live stream; the server runs the stream itself
};

using RouteHandler = std::function<HttpResponse(const PanelParts&, const HttpRequest&)>;

struct Route {
  std::string method;  // "GET" routes also answer "HEAD"
  std::string path;    // "/" alone for "/{$}"; a path ending in "/" matches every path below it
  bool guarded = false;
  RunMode mode = RunMode::Inline;
  RouteHandler handler;

  bool matchesPath(const std::string& requestPath) const;
  bool allowsMethod(const std::string& requestMethod) const;
};

class LocalHandler {
 public:
  // Builds the allowed hosts for port and registers the routes in their fixed order.
  LocalHandler(PanelParts parts, int port);
  // The routes point into hosts_, so the router stays where it was built.
  LocalHandler(const LocalHandler&) = delete;
  LocalHandler& operator=(const LocalHandler&) = delete;

  struct Match {
    const Route* route = nullptr;       // the route to run, when reply is empty
    std::optional<HttpResponse> reply;  // the router's 404/405 or the guard's refusal
  };
  // Finds the route and applies the guard; runs no handler.
  Match match(const HttpRequest& request) const;

  HttpResponse run(const Route& route, const HttpRequest& request) const {
    return route.handler(parts_, request);
  }

  App& app() const { return parts_.app; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  void add(std::string pattern, bool guarded, RunMode mode, RouteHandler handler);

  PanelParts parts_;
  AllowedHosts hosts_;  // fixed once built, read without a lock
  std::vector<Route> routes_;
};

}  // namespace nubo
