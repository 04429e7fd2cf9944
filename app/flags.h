// The agent's command line: -name or --name; text flags take "=value" or the next argument;
// boolean flags are set by their name alone or take "=true"/"=false" (1, 0, t, f, ...).
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <string>
#include <vector>

namespace nubo {

struct Flags {
  std::string server;
  bool noTray = false;
  bool background = false;
  std::string dataDir;
  std::string setupPrinter;
  bool portable = false;
  bool version = false;  // print "Velanu Nubo VERSION" and exit
};

struct FlagParse {
  enum class Outcome { Run, Help, Bad };
  Outcome outcome = Outcome::Run;
  Flags flags;
  std::string complaint;  // for Bad: what was wrong, one line
};

FlagParse parseFlags(const std::vector<std::string>& args);

// Every flag with its help text.
std::string usageText(const std::string& program);

}  // namespace nubo
