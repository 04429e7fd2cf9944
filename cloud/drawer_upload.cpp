/*
 * Posts a snapshot of the pending drawer openings and, once the service accepts it, removes those
 * entries from the configuration.
 */
#include "cloud/drawer_upload.h"

#include "cloud/cloud_service.h"
#include "core/app.h"
#include "core/log.h"
#include "printer/drawer.h"

namespace nubo {

void DrawerUpload::flushDrawerLogs(const Context& ctx) {
  std::vector<DrawerLog> sent = app_.config().PendingDrawerLogs;
  if (sent.empty()) return;
  const std::string body = drawerLogBody(sent);
  if (Error err = cloud_.call(ctx, "POST", "/api/pos-agent/drawer-log", &body)) {
    if (!failing_ && !ctx.done()) logf("subir aperturas del cajón: %v", err);
    failing_ = true;
    return;
  }
  failing_ = false;
  // The list may have changed during the call, so the count to erase is worked out against the
  // current list, inside the update.
  app_.updateConfig([&](Config& c) {
    auto& pending = c.PendingDrawerLogs;
    pending.erase(pending.begin(),
                  pending.begin() + static_cast<std::ptrdiff_t>(uploadedAtFront(pending, sent)));
  });
}

}  // namespace nubo
