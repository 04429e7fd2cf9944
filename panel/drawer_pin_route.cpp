#include <boost/json.hpp>

#include "cloud/cloud_service.h"
#include "core/json_writer.h"
#include "panel/printer_routes.h"
#include "printer/drawer.h"

namespace nubo {

HttpResponse handleDrawerPin(const PanelParts& parts, const HttpRequest& request) {
  App& app = parts.app;
  const boost::json::object body = readJSONBody(request);
  int64_t pin = 0;
  if (const boost::json::value* v = body.if_contains("pin")) {
    if (pinFromJSON(*v) == 1) pin = 1;
  }
  // The panel hears of this action even when nothing changed: the page redraws on it.
  if (Error saved =
          app.updateConfig([pin](Config& c) { c.DrawerPin = pin; }, App::Notice::Always)) {
    return replyJSON(saved);
  }
  if (!app.paired()) return replyJSON({});

  // The panel waits for the answer, so the service gets a limited time, and none at all once the
  // panel's request has gone.
  const Context ctx = request.ctx.withTimeout(app.durations().drawerPinLimit);
  JsonWriter w;
  w.beginObject().member("pin", pin).endObject();
  const std::string pinBody = w.take();
  Error err = parts.cloud.call(ctx, "POST", "/api/pos-agent/drawer-pin", &pinBody);
  ctx.cancel();
  return replyJSON(err);
}

}  // namespace nubo
