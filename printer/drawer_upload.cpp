#include <mutex>

#include "core/app.h"
#include "printer/drawer.h"

namespace nubo {

void App::flushDrawerLogs(const Context& ctx) {
  std::vector<DrawerLog> sent;
  {
    std::lock_guard lock(mu);
    sent = cfg.PendingDrawerLogs;
  }
  if (sent.empty()) return;
  const std::string body = drawerLogBody(sent);
  // A failed upload leaves the list as it is; it goes again after the next successful poll.
  if (call(ctx, "POST", "/api/pos-agent/drawer-log", &body)) return;
  std::lock_guard lock(mu);
  auto& pending = cfg.PendingDrawerLogs;
  pending.erase(pending.begin(),
                pending.begin() + static_cast<std::ptrdiff_t>(uploadedAtFront(pending, sent)));
  saveLocked();
}

}  // namespace nubo
