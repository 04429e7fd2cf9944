#include "panel/small_routes.h"

#include <functional>

namespace nubo {

HttpResponse handleSetupDone(App& app, const HttpRequest&) {
  // The panel hears of this action even when nothing changed: the page redraws on it.
  return replyJSON(app.updateConfig([](Config& c) { c.SetupDone = true; }, App::Notice::Always));
}

HttpResponse handleHide(App&, const HttpRequest&) {
  return replyJSON(Error());
}

HttpResponse handleUninstall(App&, const HttpRequest&) {
  return replyJSON(Error::msg("solo en Windows"));
}

HttpResponse handleShow(App& app, const AllowedHosts& hosts, const HttpRequest& request) {
  if (!hosts.contains(request.header("Host"))) return plainRefusal(403, "no");
  if (app.ipcSecret().empty() ||
      !constantTimeEqual(request.header("X-Nubo-IPC"), app.ipcSecret())) {
    return plainRefusal(403, "no");
  }
  app.showUI();
  HttpResponse r;
  r.status = 204;
  return r;
}

}  // namespace nubo
