#include "panel/small_routes.h"

#include <functional>
#include <mutex>

namespace nubo {

HttpResponse handleSetupDone(App& app, const HttpRequest&) {
  {
    std::lock_guard lock(app.mu);
    app.cfg.SetupDone = true;
    app.saveLocked();
  }
  app.changed();
  return replyJSON(Error());
}

HttpResponse handleHide(App&, const HttpRequest&) {
  return replyJSON(Error());
}

HttpResponse handleUninstall(App&, const HttpRequest&) {
  return replyJSON(Error::msg("solo en Windows"));
}

HttpResponse handleShow(App& app, const AllowedHosts& hosts, const HttpRequest& request) {
  if (!hosts.contains(request.header("Host"))) return plainRefusal(403, "no");
  if (app.ipcSecret.empty() || !constantTimeEqual(request.header("X-Nubo-IPC"), app.ipcSecret)) {
    return plainRefusal(403, "no");
  }
  std::function<void()> show;
  {
    std::lock_guard lock(app.mu);
    show = app.showUI;
  }
  if (show) show();
  HttpResponse r;
  r.status = 204;
  return r;
}

}  // namespace nubo
