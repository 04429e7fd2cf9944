/*
 * Tests the two text parsers on literal input, then systemFacts on temporary folders laid out like
 * a real system, and last the JSON form. Facts that depend on who runs the tests, such as the
 * account's name and its groups, are not compared with fixed values.
 */
#include "panel/system_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json_writer.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(InstalledVersion, ReadsDpkgsStatus) {
  // The removed package comes last and still has a Version line, so only its Status can rule it
  // out.
  const std::string status =
      "Package: otro\nStatus: install ok installed\nVersion: 9\n\n"
      "Package: velanu-nubo\nStatus: install ok installed\nArchitecture: amd64\nVersion: 0.1.1\n\n"
      "Package: quitado\nStatus: deinstall ok config-files\nVersion: 2\n";
  EXPECT_EQ(installedVersion(status, "velanu-nubo"), "0.1.1");
  EXPECT_EQ(installedVersion(status, "quitado"), "");
  EXPECT_EQ(installedVersion(status, "ninguno"), "");
  // The text ends without a line feed or a blank line, so the answer has to come from the check
  // after the loop.
  EXPECT_EQ(installedVersion("Package: velanu-nubo\nStatus: install ok installed\nVersion: 3",
                             "velanu-nubo"),
            "3");
}

TEST(AutostartHidden, HiddenOrDisabledOnly) {
  EXPECT_TRUE(autostartHidden("[Desktop Entry]\nHidden=true\n"));
  // With CRLF line ends, this passes only if the carriage return is dropped before comparing.
  EXPECT_TRUE(autostartHidden("[Desktop Entry]\r\nX-GNOME-Autostart-enabled=false\r\n"));
  // The key alone is not enough; its value must be true.
  EXPECT_FALSE(autostartHidden("[Desktop Entry]\nHidden=false\nExec=velanu-nubo\n"));
}

// The rule and the autostart entry where udev and the session look for them, and a user who hid
// the entry.
TEST(SystemFacts, ReadsTheComputersFolders) {
  const struct {
    const char* name;
    std::vector<std::string> files;  // under the root
    std::string userEntry;           // the user's own autostart entry; empty: none
    bool rule, autostart;
    std::string package;
  } cases[] = {
      {"nothing installed", {}, "", false, false, ""},
      {"the package",
       {"usr/lib/udev/rules.d/70-velanu-nubo.rules", "etc/xdg/autostart/velanu-nubo.desktop"},
       "",
       true,
       true,
       "0.1.1"},
      {"installed by hand under /usr/local",
       {"usr/local/lib/udev/rules.d/70-velanu-nubo.rules"},
       "",
       true,
       false,
       ""},
      {"the user hid the entry",
       {"etc/xdg/autostart/velanu-nubo.desktop"},
       "[Desktop Entry]\nHidden=true\n",
       false,
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New folders for each case, so that files of one case can't satisfy the next.
    test::TempDir root, home;
    for (const std::string& f : c.files) write(root.path() + "/" + f, "x\n");
    // Without a package no status file is written, so an empty version here also covers the failed
    // read.
    if (!c.package.empty()) {
      write(root.path() + "/var/lib/dpkg/status",
            "Package: velanu-nubo\nStatus: install ok installed\nVersion: " + c.package + "\n");
    }
    if (!c.userEntry.empty()) write(home.path() + "/autostart/velanu-nubo.desktop", c.userEntry);
    // The second path replaces the user's configuration folder, so XDG_CONFIG_HOME and HOME of the
    // test run have no effect.
    SystemFacts f = systemFacts("/datos/velanu-nubo.log", SystemRoots{root.path(), home.path()});
    EXPECT_EQ(f.UdevRule, c.rule);
    EXPECT_EQ(f.Autostart, c.autostart);
    EXPECT_EQ(f.PackageVersion, c.package);
    EXPECT_EQ(f.LogPath, "/datos/velanu-nubo.log");
    // The name belongs to whoever runs the test, so it need only be non-empty.
    EXPECT_FALSE(f.Account.empty());
  }
}

TEST(SystemFacts, JsonKeysInOrder) {
  // The values go in by position, so a field added or moved in the struct changes what they mean
  // here.
  SystemFacts f{"ana", true, true, false, true, "/x/velanu-nubo.log", "0.1.1"};
  JsonWriter w;
  writeJSON(w, f);
  EXPECT_EQ(w.take(), R"({"account":"ana","udev_rule":true,"lp_listed":true,"lp_active":false,)"
                      R"("autostart":true,"log":"/x/velanu-nubo.log","package":"0.1.1"})");
}

}  // namespace
}  // namespace nubo
