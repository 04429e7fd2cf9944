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
#include "panel/guard.h"
#include "panel/http_message.h"
#include "panel/panel_parts.h"

namespace nubo {

enum class RunMode {
  Inline,       // cheap: runs on the I/O thread
  Blocking,     // may wait on the printer, the service or the disk: runs off the I/O thread
  EventStream,  // the handler opens the live stream; the server runs the stream itself
};

// What a request must show, on its header alone, before its route reads the body or runs.
enum class Admission {
  Open,      // nothing: the public assets
  Host,      // an allowed Host: the page, which brings the token itself
  Guard,     // the request guard: Host, Origin and token
  Stream,    // an allowed Host and the token in "t" (an event source cannot send headers)
  HandOver,  // an allowed Host and the hand-over secret
};

using RouteHandler = std::function<HttpResponse(const PanelParts&, const HttpRequest&)>;

struct Route {
  std::string method;  // "GET" routes also answer "HEAD"
  std::string path;    // "/" alone for "/{$}"; a path ending in "/" matches every path below it
  Admission admission = Admission::Open;
  RunMode mode = RunMode::Inline;
  RouteHandler handler;

  bool matchesPath(const std::string& requestPath) const;
  bool allowsMethod(const std::string& requestMethod) const;
  // Passing this route's admission proves the client holds one of the agent's secrets.
  bool provesSecret() const {
    return admission == Admission::Guard || admission == Admission::Stream ||
           admission == Admission::HandOver;
  }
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
    std::optional<HttpResponse> reply;  // the refusal: 400, the router's 404/405, the guard's 403
  };
  // Decides a request on its header alone (the body need not have arrived): refuses an
  // ambiguous header, finds the route and applies its admission; runs no handler. The server
  // sends a refusal at once and reads no body after it.
  Match match(const HttpRequest& request) const;

  HttpResponse run(const Route& route, const HttpRequest& request) const {
    return route.handler(parts_, request);
  }

  App& app() const { return parts_.app; }
  const std::vector<Route>& routes() const { return routes_; }

 private:
  void add(std::string pattern, Admission admission, RunMode mode, RouteHandler handler);
  std::optional<HttpResponse> admit(const Route& route, const HttpRequest& request) const;

  PanelParts parts_;
  AllowedHosts hosts_;  // fixed once built, read without a lock
  std::vector<Route> routes_;
};

}  // namespace nubo
