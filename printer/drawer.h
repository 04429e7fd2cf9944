// The cash drawer: the ESC/POS pulse, the record of local openings waiting for upload, and the
// pin rules of the panel's routes.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/context.h"
#include "core/error.h"

namespace nubo {

// ESC p m t1 t2: m is 01 (connector pin 5) for drawer pin 1 and 00 (pin 2) for any other value;
// 50 ms on, 500 ms off. The whole document: nothing before or after it.
std::string drawerPulse(int64_t pin);

// A JSON number truncated toward zero; values beyond the 64-bit range saturate at its ends (so
// they never read as 1). Nothing for any other JSON type.
std::optional<int64_t> pinFromJSON(const boost::json::value& v);

// How many entries at the front of pending are the ones of sent, an earlier copy of the list
// that the service has now accepted.
std::size_t uploadedAtFront(const std::vector<DrawerLog>& pending,
                            const std::vector<DrawerLog>& sent);

// The "events" body of a drawer-log upload.
std::string drawerLogBody(const std::vector<DrawerLog>& events);

class PrintGate;

// Sends the pulse for pin, records the outcome in the recent activity and, when it printed, keeps
// the opening (reason, time) in the configuration for the upload; the record is on disk when
// this returns without error. When it cannot be saved the drawer has opened all the same: the
// error says so, and the opening stays in memory for the upload. Waits for the printer under ctx.
// A drawer whose sensor the printer reports is asked just before the pulse, and checked after it
// by the printer gate's drawer monitor, which adds to the activity entry whether it opened.
Error openDrawerLocal(PrintGate& printer, const Context& ctx, const std::string& reason,
                      int64_t pin);

}  // namespace nubo
