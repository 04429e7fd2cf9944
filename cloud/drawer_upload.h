// The upload of the drawer openings kept in the configuration: after each answered poll the job
// loop sends what is pending, and what the service accepted leaves the list.
#pragma once

#include "core/context.h"

namespace nubo {

class App;
class CloudService;

class DrawerUpload {
 public:
  DrawerUpload(App& app, CloudService& cloud) : app_(app), cloud_(cloud) {}

  // Sends the pending openings, if any. A failed upload leaves the list as it is; it goes again
  // after the next answered poll. Failures are logged once per streak.
  void flushDrawerLogs(const Context& ctx);

 private:
  App& app_;
  CloudService& cloud_;
  bool failing_ = false;  // the last upload failed; touched only by the job loop's thread
};

}  // namespace nubo
