/*
 * Works out a handful of facts about the account and the computer by asking the system's user and
 * group databases, the process itself and a few files. systemFacts fills one struct from top to
 * bottom, and the account found first is used again for the group check. Paths to files go through
 * SystemRoots, so a caller can point them at another folder, while the account and groups come
 * from the running process. A source that can't be read leaves its fact at the default or at a
 * fallback and is not reported as an error.
 */
#include "panel/system_facts.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "core/file_util.h"
#include "core/json_writer.h"

namespace nubo {

namespace {

// stat follows symbolic links, so a link to a regular file counts, but one to /dev/null doesn't.
bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string under(const SystemRoots& roots, const std::string& path) {
  return cleanPath(roots.root + "/" + path);
}

// Every folder udev reads rules from.
constexpr const char* kRuleFolders[] = {"etc/udev/rules.d", "run/udev/rules.d",
                                        "usr/local/lib/udev/rules.d", "usr/lib/udev/rules.d",
                                        "lib/udev/rules.d"};

// XDG_CONFIG_HOME counts only as an absolute path. Unset or empty, it gives way to HOME, but a
// relative value such as "conf" gives an empty result and HOME is not tried.
std::string configHome(const SystemRoots& roots) {
  if (!roots.configHome.empty()) return roots.configHome;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if ((!xdg || !*xdg) && home && *home) return std::string(home) + "/.config";
  return "";
}

// The lp group's id and members, when there is such a group.
bool lpGroup(gid_t& gid, std::vector<std::string>& members) {
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r("lp", &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  gid = g.gr_gid;
  // The names point into buf, which ends with this function, so they are copied.
  for (char** m = g.gr_mem; m && *m; ++m) members.emplace_back(*m);
  return true;
}

}  // namespace

std::string dataFolderOf(const App& app) {
  return app.cfgPath().empty() ? std::string() : folderPart(app.cfgPath());
}

// An empty data folder gives an empty path, not "/velanu-nubo.log"; the report takes that as
// having no log to add.
std::string logPathOf(const App& app) {
  const std::string folder = dataFolderOf(app);
  return folder.empty() ? std::string() : folder + "/" + kLogFileName;
}

// Reads paragraphs parted by blank lines and judges each one at its end, so the order of its
// fields doesn't matter.
std::string installedVersion(const std::string& dpkgStatus, const std::string& package) {
  std::istringstream in(dpkgStatus);
  std::string line, name, status, version;
  auto done = [&] {
    // The space before "installed" matters: "install ok installed" passes, while "purge ok
    // not-installed" doesn't.
    return name == package && status.ends_with(" installed") ? version : std::string();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (std::string v = done(); !v.empty()) return v;
      name.clear();
      status.clear();
      version.clear();
    } else if (line.starts_with("Package: ")) {
      name = line.substr(9);
    } else if (line.starts_with("Status: ")) {
      status = line.substr(8);
    } else if (line.starts_with("Version: ")) {
      version = line.substr(9);
    }
  }
  // The last paragraph may have no blank line after it, so it is judged here.
  return done();
}

bool autostartHidden(const std::string& entry) {
  std::istringstream in(entry);
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file in the line, and the comparison below
    // needs the exact text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return true;
  }
  return false;
}

SystemFacts systemFacts(const std::string& logPath, const SystemRoots& roots) {
  SystemFacts f;
  f.LogPath = logPath;

  std::vector<char> buf(16384);
  passwd pw{};
  passwd* me = nullptr;
  const uid_t uid = ::geteuid();
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &me) == 0 && me) {
    f.Account = me->pw_name;
  } else {
    // An account without an entry in the user database is shown by its number.
    f.Account = std::to_string(uid);
  }

  f.UdevRule = std::any_of(std::begin(kRuleFolders), std::end(kRuleFolders), [&](const char* d) {
    return isFile(under(roots, std::string(d) + "/" + kUdevRuleName));
  });

  gid_t lp = 0;
  std::vector<std::string> members;
  if (lpGroup(lp, members)) {
    // The group's member list usually leaves out accounts that have it as their primary group, so
    // that is checked apart.
    f.LpListed = (me && me->pw_gid == lp) ||
                 std::find(members.begin(), members.end(), f.Account) != members.end();
    // The first call only counts the groups and the second fills the list; a failure of either
    // counts as no groups.
    std::vector<gid_t> held(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(held.size()), held.data());
    held.resize(static_cast<std::size_t>(std::max(n, 0)));
    // getgroups need not include the effective group, hence the separate comparison.
    f.LpActive = ::getegid() == lp || std::find(held.begin(), held.end(), lp) != held.end();
  }

  std::string systemAutostart = "etc/xdg/autostart/";
  systemAutostart += kAutostartName;
  if (isFile(under(roots, systemAutostart))) {
    std::string mine;
    const std::string home = configHome(roots);
    // The order matters: without a configuration folder or a readable entry of the user's own, the
    // system entry stands. Only an entry that was read and hides it turns this off.
    f.Autostart = home.empty() || readFile(home + "/autostart/" + kAutostartName, mine, 65536) ||
                  !autostartHidden(mine);
  }

  std::string status;
  if (!readFile(under(roots, "var/lib/dpkg/status"), status)) {
    f.PackageVersion = installedVersion(status, kPackageName);
  }
  return f;
}

void writeJSON(JsonWriter& w, const SystemFacts& f) {
  w.beginObject()
      .member("account", f.Account)
      .member("udev_rule", f.UdevRule)
      .member("lp_listed", f.LpListed)
      .member("lp_active", f.LpActive)
      .member("autostart", f.Autostart)
      .member("log", f.LogPath)
      .member("package", f.PackageVersion)
      .endObject();
}

HttpResponse handleSystem(App& app, const HttpRequest&) {
  JsonWriter w;
  writeJSON(w, systemFacts(logPathOf(app)));
  return replyJSON(w.str(), {});
}

}  // namespace nubo
