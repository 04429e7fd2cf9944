/*
 * Checks, with tables of inputs and expected results, how paths are normalised and how the default
 * data folder follows from two environment variables.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/startup.h"
#include "core/file_util.h"

namespace nubo {
namespace {

TEST(CleanPath, CollapsesAndResolves) {
  struct Case {
    const char* in;
    const char* out;
  };
  // In "a/../../b" the first ".." cancels "a" and the second stays, while at the root "/../a"
  // drops it.
  const Case cases[] = {
      {"/home/ana/.config//velanu-nubo/", "/home/ana/.config/velanu-nubo"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"./velanu-nubo", "velanu-nubo"},
      {"", "."},
      {"//", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, cleanPath(c.in));
  }
}

TEST(DefaultDataDir, FollowsXdgThenHome) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    const char* want;
  };
  // A relative XDG value does not fall back to HOME: "rel" gives the same bare folder as two empty
  // variables.
  const Case cases[] = {
      {"xdg absolute", "/x/conf/", "/home/ana", "/x/conf/velanu-nubo"},
      {"xdg relative means none", "rel", "/home/ana", "velanu-nubo"},
      {"home", "", "/home/ana/", "/home/ana/.config/velanu-nubo"},
      {"nothing", "", "", "velanu-nubo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_CONFIG_HOME", c.xdg, 1);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(c.want, defaultDataDir());
  }
}

}  // namespace
}  // namespace nubo
