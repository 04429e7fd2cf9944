/*
 * Checks parseFlags against a table of command lines and usageText against lists of texts that
 * must and must not appear. Each row of the table gives the arguments, the expected outcome and
 * the expected flags, and one loop runs them all.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

using Outcome = FlagParse::Outcome;

TEST(Flags, CommandLineForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome outcome;
    Flags want;
  };
  // Builds the expected flags from the defaults, so a row names only the fields that its arguments
  // change.
  auto with = [](auto set) {
    Flags f;
    set(f);
    return f;
  };
  // In "last one wins", "-no-tray=false" undoes the earlier "-no-tray", so the row expects only
  // server to differ from the defaults.
  const Case cases[] = {
      {"none", {}, Outcome::Run, {}},
      {"double dash and next argument", {"--server", "http://x"}, Outcome::Run, with([](Flags& f) {
         f.server = "http://x";
       })},
      {"single dash with equals", {"-data-dir=/tmp/d"}, Outcome::Run, with([](Flags& f) {
         f.dataDir = "/tmp/d";
       })},
      {"empty value with equals", {"-server="}, Outcome::Run, {}},
      {"booleans by name",
       {"-no-tray", "--background", "-portable"},
       Outcome::Run,
       with([](Flags& f) { f.noTray = f.background = f.portable = true; })},
      {"boolean values",
       {"-no-tray=T", "-background=0", "-portable=True"},
       Outcome::Run,
       with([](Flags& f) { f.noTray = f.portable = true; })},
      {"last one wins",
       {"-server", "a", "-server=b", "-no-tray", "-no-tray=false"},
       Outcome::Run,
       with([](Flags& f) { f.server = "b"; })},
      {"stops at first non-flag", {"-no-tray", "extra", "-bogus"}, Outcome::Run, with([](Flags& f) {
         f.noTray = true;
       })},
      {"stops after double dash", {"--", "-bogus"}, Outcome::Run, {}},
      {"lone dash is not a flag", {"-", "-bogus"}, Outcome::Run, {}},
      {"text flag value may look like a flag",
       {"-server", "-no-tray"},
       Outcome::Run,
       with([](Flags& f) { f.server = "-no-tray"; })},
      {"help", {"-h"}, Outcome::Help, {}},
      {"long help", {"--help"}, Outcome::Help, {}},
      {"undefined", {"-bogus"}, Outcome::Bad, {}},
      {"missing value", {"-data-dir"}, Outcome::Bad, {}},
      {"malformed boolean", {"-no-tray=yes"}, Outcome::Bad, {}},
      {"boolean does not take the next argument",
       {"-no-tray", "false", "-bogus"},
       Outcome::Run,
       with([](Flags& f) { f.noTray = true; })},
      {"three dashes", {"---no-tray"}, Outcome::Bad, {}},
      {"equals without name", {"-=x"}, Outcome::Bad, {}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    FlagParse p = parseFlags(c.args);
    EXPECT_EQ(c.outcome, p.outcome);
    // A bad command line must explain itself, but the wording is left free. Its flags are not
    // compared, as those read before the error may already be set.
    if (c.outcome == Outcome::Bad) {
      EXPECT_NE("", p.complaint);
      continue;
    }
    // Comparing untouched fields as well catches a flag stored in the wrong place. Help rows come
    // through here too and expect the defaults.
    EXPECT_EQ(c.want.server, p.flags.server);
    EXPECT_EQ(c.want.noTray, p.flags.noTray);
    EXPECT_EQ(c.want.background, p.flags.background);
    EXPECT_EQ(c.want.dataDir, p.flags.dataDir);
    EXPECT_EQ(c.want.setupPrinter, p.flags.setupPrinter);
    EXPECT_EQ(c.want.portable, p.flags.portable);
  }
}

TEST(Flags, UsageListsEveryFlagWithItsHelp) {
  std::string usage = usageText("velanu-nubo");
  for (const char* part :
       {"-server", "URL de Velanu (solo para pruebas)", "-no-tray", "-background", "-data-dir",
        "-setup-printer", "-portable", "sin efecto; se mantiene por compatibilidad",
        "arranque automático de la sesión"}) {
    // The streamed part tells which text is missing.
    EXPECT_NE(std::string::npos, usage.find(part)) << part;
  }
  // Nothing of another platform's start-up, tray icon or print queue.
  for (const char* gone : {"Windows", "reloj", "icono", "cola"}) {
    // The search is case-sensitive and matches inside longer words, so a help text containing
    // "escolar" would fail on "cola".
    EXPECT_EQ(std::string::npos, usage.find(gone)) << gone;
  }
}

}  // namespace
}  // namespace nubo
