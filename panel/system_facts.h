// What the panel tells about this computer and this account, for the printer advice, the settings
// view and the support report: who the agent runs as, whether the account may use USB printers
// (the package's device rule, the lp group), whether the session starts the agent, where the log
// is and which package is installed. Read afresh on each call; keeps no state and takes no lock.
#pragma once

#include <string>

#include "core/app.h"
#include "panel/http_message.h"

namespace nubo {

class JsonWriter;

// The log's file name in the data folder.
inline constexpr const char* kLogFileName = "velanu-nubo.log";

// The data folder of the running agent (where config.json is), and the log in it; empty when
// the agent keeps its record in memory only.
std::string dataFolderOf(const App& app);
std::string logPathOf(const App& app);

// Where the facts are read (tests point these at a temporary folder).
struct SystemRoots {
  std::string root = "/";  // system files: udev rules, the autostart entry, dpkg's status
  std::string configHome;  // the user's configuration folder; empty: XDG_CONFIG_HOME or ~/.config
};

struct SystemFacts {
  std::string Account;         // "account": the user the agent runs as
  bool UdevRule = false;       // "udev_rule": the package's rule that gives USB printers to the
                               // user at the seat, when plugged in, is installed
  bool LpListed = false;       // "lp_listed": the group database puts the account in lp
  bool LpActive = false;       // "lp_active": this process holds lp (groups are read at login)
  bool Autostart = false;      // "autostart": the session starts the agent (and the user has not
                               // hidden the entry)
  std::string LogPath;         // "log": the log file
  std::string PackageVersion;  // "package": the installed package's version; empty: none
};

// The file name of the package's device rule and of its autostart entry.
inline constexpr const char* kUdevRuleName = "70-velanu-nubo.rules";
inline constexpr const char* kAutostartName = "velanu-nubo.desktop";
inline constexpr const char* kPackageName = "velanu-nubo";

SystemFacts systemFacts(const std::string& logPath, const SystemRoots& roots = {});

// The installed version of a package according to dpkg's status file text; empty when the
// package is not installed.
std::string installedVersion(const std::string& dpkgStatus, const std::string& package);

// Whether an autostart entry's text hides it (Hidden=true, or disabled for the session).
bool autostartHidden(const std::string& entry);

void writeJSON(JsonWriter& w, const SystemFacts& f);

// GET /api/system: the facts of this computer and account.
HttpResponse handleSystem(App& app, const HttpRequest& request);

}  // namespace nubo
