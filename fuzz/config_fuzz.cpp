// The configuration file as the agent reads it at start-up, whatever a person or a crash left
// in it. Beyond not crashing: a record that decodes must survive being written and read again
// unchanged, because every save rewrites the whole file from the record and the next start reads
// that text back. A difference would lose the pairing, the printer or pending drawer openings
// across a restart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "core/config.h"

namespace {

std::string describe(const nubo::Config& c) {
  return "Config{server=" + nubo::fuzz::shown(c.Server) +
         " token_enc=" + nubo::fuzz::shown(c.TokenEnc) +
         " agent_id=" + nubo::fuzz::shown(c.AgentID) +
         " agent_name=" + nubo::fuzz::shown(c.AgentName) +
         " org_name=" + nubo::fuzz::shown(c.OrgName) + " printer=" + nubo::fuzz::shown(c.Printer) +
         " drawer_pin=" + std::to_string(c.DrawerPin) +
         " setup_done=" + std::to_string(c.SetupDone) +
         " printer_manual=" + std::to_string(c.PrinterManual) +
         " pending=" + std::to_string(c.PendingDrawerLogs.size()) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  const std::string text(reinterpret_cast<const char*>(data), size);

  nubo::Config first;
  if (nubo::decodeConfig(text, first)) return 0;
  // The token lives in the file only as "token_enc"; no key may fill it directly.
  if (!first.Token.empty()) broken("decoding filled Token", shown(first.Token));

  const std::string written = nubo::encodeConfig(first);
  nubo::Config second;
  if (nubo::Error e = nubo::decodeConfig(written, second)) {
    broken("the agent cannot read the file it wrote", e.text() + "\nwritten: " + shown(written));
  }
  if (!(second == first)) {
    broken("a save and a load changed the record", "before: " + describe(first) +
                                                       "\nafter:  " + describe(second) +
                                                       "\nwritten: " + shown(written));
  }
  const std::string rewritten = nubo::encodeConfig(second);
  if (rewritten != written) {
    broken("the file changes on every save", shown(written) + "\nthen: " + shown(rewritten));
  }
  // The layout's fixed points: an object opened alone on the first line, no line end after the
  // last brace, and no raw <, > or & (they are always escaped).
  if (!written.starts_with("{\n") || !written.ends_with("}") ||
      written.find_first_of("<>&") != std::string::npos) {
    broken("the file's layout", shown(written));
  }
  return 0;
}
