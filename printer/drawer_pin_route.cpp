#include <boost/json.hpp>
#include <mutex>

#include "core/json_writer.h"
#include "printer/drawer.h"
#include "printer/printer_routes.h"

namespace nubo {

HttpResponse handleDrawerPin(App& app, const HttpRequest& request) {
  const boost::json::object body = readJSONBody(request);
  int64_t pin = 0;
  if (const boost::json::value* v = body.if_contains("pin")) {
    if (pinFromJSON(*v) == 1) pin = 1;
  }
  {
    std::lock_guard lock(app.mu);
    app.cfg.DrawerPin = pin;
    app.saveLocked();
  }
  app.changed();
  if (!app.paired()) return replyJSON({});

  // The panel waits for the answer, so the service gets a limited time, and none at all once the
  // panel's request has gone.
  const Context ctx = request.ctx.withTimeout(app.durations.drawerPinLimit);
  JsonWriter w;
  w.beginObject().member("pin", pin).endObject();
  const std::string pinBody = w.take();
  Error err = app.call(ctx, "POST", "/api/pos-agent/drawer-pin", &pinBody);
  ctx.cancel();
  return replyJSON(err);
}

}  // namespace nubo
