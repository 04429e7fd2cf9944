// Files the agent makes in its data folder: nothing left in their place (a link to another file,
// a FIFO, a stale file with wider permissions) is ever written through or kept.
#include "core/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns a string. readFile follows links, so the kind of file has to be checked
// separately.
std::string readAll(const std::string& path) {
  std::string out;
  EXPECT_TRUE(readFile(path, out).ok()) << path;
  return out;
}

// Runs every writer against every leftover. Each pair must leave the outside file untouched and
// end with a new regular file of mode 0600.
TEST(FreshFiles, WhatIsLeftInTheirPlaceIsReplacedNeverWrittenThrough) {
  const struct {
    const char* name;
    std::function<void(const std::string& place, const std::string& outside)> leave;
  } leftOvers[] = {
      {"link to another file",
       [](const std::string& place, const std::string& outside) {
         ASSERT_EQ(0, ::symlink(outside.c_str(), place.c_str()));
       }},
      {"dangling link",
       [](const std::string& place, const std::string& outside) {
         // If this link were followed, the new file would appear at the missing target and a link
         // would remain under the tested name, which the lstat check below catches.
         ASSERT_EQ(0, ::symlink((outside + ".falta").c_str(), place.c_str()));
       }},
      {"FIFO", [](const std::string& place,
                  const std::string&) { ASSERT_EQ(0, ::mkfifo(place.c_str(), 0666)); }},
      {"stale file readable by all",
       [](const std::string& place, const std::string&) {
         ASSERT_TRUE(writeFileWithMode(place, "viejo", 0666).ok());
         // The umask may have narrowed the mode at creation (0666 under umask 022 gives 0644);
         // chmod is not subject to it.
         ASSERT_EQ(0, ::chmod(place.c_str(), 0666));
       }},
  };
  // The writers, each with the place it makes afresh.
  const struct {
    const char* name;
    // The durable writers fill a temporary file and rename it, so place differs from file; for the
    // fresh file both are the same.
    std::string place;  // relative to the folder
    std::function<Error(const std::string& folder)> write;
    std::string file;  // where the content ends, relative to the folder
  } writers[] = {
      {"durable write's temporary file", "config.json.tmp",
       [](const std::string& folder) { return writeFileDurably(folder + "/config.json", "nuevo"); },
       "config.json"},
      {"durable copy's temporary file", "copia.tmp",
       [](const std::string& folder) {
         // The source is made here because each pair gets its own empty folder.
         EXPECT_TRUE(writeFileWithMode(folder + "/origen", "nuevo", 0600).ok());
         return copyFileDurably(folder + "/origen", folder + "/copia");
       },
       "copia"},
      {"fresh file", "ipc.key",
       [](const std::string& folder) { return writeFreshFile(folder + "/ipc.key", "nuevo", 0600); },
       "ipc.key"},
  };
  for (const auto& w : writers) {
    for (const auto& l : leftOvers) {
      SCOPED_TRACE(std::string(w.name) + ", " + l.name);
      test::TempDir tmp;
      const std::string folder = tmp.path();
      const std::string outside = folder + "/fuera";
      ASSERT_TRUE(writeFileWithMode(outside, "intacto", 0644).ok());
      l.leave(folder + "/" + w.place, outside);

      ASSERT_TRUE(w.write(folder).ok());
      EXPECT_EQ("intacto", readAll(outside));
      const std::string file = folder + "/" + w.file;
      struct stat st {};
      // lstat describes the name itself; stat would follow a link and report its target as a
      // regular file.
      ASSERT_EQ(0, ::lstat(file.c_str(), &st));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(0600u, st.st_mode & 0777);
      EXPECT_EQ("nuevo", readAll(file));
      if (w.place != w.file) {
        // symlink_status does not follow links, so even a dangling link left at the temporary name
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + w.place)));
      }
    }
  }
}

// unlink refuses a folder with EISDIR on Linux, which openFreshFile reports under "open" before it
// tries to create anything. The folder must survive.
TEST(FreshFiles, AFolderInThePlaceIsTheOpensFailure) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/ipc.key";
  fs::create_directory(path);
  Error e = writeFreshFile(path, "x", 0600);
  EXPECT_EQ("open " + path + ": is a directory", e.text());
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace nubo
