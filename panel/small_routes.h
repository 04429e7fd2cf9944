// The panel's own small routes: setup-done, hide, uninstall, and the hand-over from a second
// start of the agent.
#pragma once

#include "core/app.h"
#include "panel/http_message.h"
#include "panel/guard.h"

namespace nubo {

// "POST /api/setup-done": marks the wizard finished, saves, and notifies open panels. Replies ok
// whatever the save did (a failed save is logged). Saves with fsync, so it runs off the I/O
// thread.
HttpResponse handleSetupDone(App& app, const HttpRequest& request);

// "POST /api/hide": nothing to hide here, the panel is an ordinary browser tab.
HttpResponse handleHide(App& app, const HttpRequest& request);

// "POST /api/uninstall": only offered on another platform.
HttpResponse handleUninstall(App& app, const HttpRequest& request);

// "POST /internal/show": a second start asks this agent to show its panel. Needs an allowed Host
// and the hand-over secret in X-Nubo-IPC; refused with 403 "no" otherwise. 204 on success.
HttpResponse handleShow(App& app, const AllowedHosts& hosts, const HttpRequest& request);

}  // namespace nubo
