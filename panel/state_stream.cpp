#include "panel/state_stream.h"

namespace nubo {

HttpResponse handleState(App& app, const HttpRequest&) {
  HttpResponse r;
  r.setHeader("Content-Type", "application/json");
  r.setHeader("Cache-Control", "no-store");
  r.body = app.stateJSON();
  return r;
}

HttpResponse openEventStream(App& app, const AllowedHosts& hosts, const HttpRequest& request) {
  // EventSource cannot send headers, so the token comes in the query. A wrong Host gets the same
  // answer as a wrong token.
  if (!hosts.contains(request.header("Host")) || app.uiToken().empty() ||
      !constantTimeEqual(request.queryParam("t"), app.uiToken())) {
    return plainRefusal(403, "token no válido");
  }
  HttpResponse r;
  r.setHeader("Content-Type", "text/event-stream");
  r.setHeader("Cache-Control", "no-store");
  return r;
}

std::string streamEvent(std::string_view snapshot) {
  std::string event;
  event.reserve(snapshot.size() + 8);
  event += "data: ";
  event += snapshot;
  event += "\n\n";
  return event;
}

}  // namespace nubo
