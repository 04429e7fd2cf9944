/*
 * Checks the redaction first on short texts and then on a whole report. The second test plants the
 * same secrets in the settings, the configuration, the key file and both logs, asks for the report
 * through handleReportWith, unpacks the archive with libarchive and searches each file in it. It
 * also checks that the useful content survives, since a report that was blank would pass the
 * search for secrets. Temporary folders stand in for the agent's data folder and for the system's
 * files.
 */
#include "panel/support_report.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "core/base64.h"
#include "core/file_util.h"
#include "tests/support/agent_parts.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

// The files of a tar.gz, by name.
std::map<std::string, std::string> unpack(const std::string& tarGz) {
  // A map keeps its keys sorted, so the names come out in alphabetical order and not in the order
  // they were archived.
  std::map<std::string, std::string> files;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  EXPECT_EQ(archive_read_open_memory(a.get(), tarGz.data(), tarGz.size()), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    // The buffer takes the size given in the entry's header, so one read call is asked for the
    // whole content.
    std::string content(static_cast<std::size_t>(archive_entry_size(e)), '\0');
    if (!content.empty()) archive_read_data(a.get(), content.data(), content.size());
    files[archive_entry_pathname(e)] = content;
  }
  return files;
}

// Creates the parent folders first, because ofstream makes a file but no folders, and replaces a
// file that is already there.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(WithoutSecrets, ReplacesEveryOccurrenceAndLeavesTheRest) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"none", "nada secreto", {"abc"}, "nada secreto"},
      {"twice", "abc y abc", {"abc"}, "[oculto] y [oculto]"},
      {"overlapping secrets", "xabcx", {"abc", "bc"}, "x[oculto]x"},
      {"an empty secret is no secret", "texto", {""}, "texto"},
      {"a secret made of the marker's letters", "oculto oculto", {"oculto"}, "[oculto] [oculto]"},
  };
  // In the overlapping case "abc" is replaced first, so "bc" no longer occurs. In the reverse
  // order "xabcx" would become "xa[oculto]x" and keep a letter of the longer secret. In the last
  // case the search resumes at index 8, past the first marker, and finds the second word at 9.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutSecrets(c.text, c.secrets), c.want);
  }
}

// Whatever the files hold, the report never carries the bearer token (as it is or as stored),
// the panel's token or the hand-over secret, this run's or the one on disk.
TEST(SupportReport, CarriesNoSecretAndWhatSupportNeeds) {
  test::TempDir dir;
  AppSettings settings = test::settingsIn(dir);
  settings.uiToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
  settings.ipcSecret = "fedcba9876543210fedcba9876543210fedcba9876543210";
  Config cfg;
  cfg.Token = "tok-secreto-de-la-vinculacion";
  cfg.AgentName = "Caja 1";
  cfg.OrgName = "Panadería Núñez";
  cfg.Printer = dir.file("impresora.bin");
  test::AgentParts parts(settings, cfg);
  parts.app.updateConfig([](Config&) {});  // config.json on disk, with token_enc
  // Differs from settings.ipcSecret, so it can only be taken out if the report reads ipc.key
  // itself.
  const std::string onDiskKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  write(dir.file("ipc.key"), onDiskKey);
  // The token as the configuration file stores it, worked out here on its own so that both the
  // file and the report can be searched for it.
  const std::string tokenEnc = base64Encode(cfg.Token);
  // A log that, by some slip, holds every one of them.
  const std::string leak = "token " + cfg.Token + " enc " + tokenEnc +
                           " panel /api/events?t=" + settings.uiToken + " ipc " +
                           settings.ipcSecret + " disco " + onDiskKey + "\n";
  write(dir.file(kLogFileName), "2026/12/15 10:00:00 Velanu Nubo 0.1.1 arrancando\n" + leak);
  write(dir.file(std::string(kLogFileName) + ".1"), "2026/12/14 10:00:00 antes\n" + leak);
  std::string config;
  // An Error is true on failure, so ASSERT_FALSE means that the file was read.
  ASSERT_FALSE(readFile(parts.app.cfgPath(), config));
  // Without this check the later search for the stored form could pass just because the token had
  // never been written that way.
  ASSERT_NE(config.find(tokenEnc), std::string::npos) << "the file on disk holds the token";

  // An empty root hides this computer's package list from the report, which is what makes "no
  // instalado" below hold on any machine.
  test::TempDir root;
  HttpResponse r = handleReportWith(PanelParts{parts.app, parts.printer, parts.cloud},
                                    SystemRoots{root.path(), root.path()});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/gzip");
  EXPECT_TRUE(
      r.header("Content-Disposition").starts_with("attachment; filename=\"velanu-nubo-informe-"));

  const auto files = unpack(r.body);
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  // Sorted by the map; capitals come before small letters, so LEEME.txt is first. The .1 file is
  // there because an older log was written above.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "velanu-nubo-informe/LEEME.txt", "velanu-nubo-informe/configuracion.json",
                "velanu-nubo-informe/equipo.json", "velanu-nubo-informe/estado.json",
                "velanu-nubo-informe/impresora.json", "velanu-nubo-informe/velanu-nubo.log",
                "velanu-nubo-informe/velanu-nubo.log.1", "velanu-nubo-informe/versiones.txt"}));
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    // The key name "token_enc" is searched for as well: the configuration must lose the whole
    // member, not just its value.
    for (const std::string& secret : {cfg.Token, tokenEnc, settings.uiToken, settings.ipcSecret,
                                      onDiskKey, std::string("token_enc")}) {
      EXPECT_EQ(content.find(secret), std::string::npos) << secret;
    }
  }
  const std::string& log = files.at("velanu-nubo-informe/velanu-nubo.log");
  EXPECT_NE(log.find("arrancando"), std::string::npos);
  // The words between the markers must stay as they were, which shows that only the secrets were
  // cut. The key from disk comes later in the line and is covered by the loop above.
  EXPECT_NE(log.find("token [oculto] enc [oculto] panel /api/events?t=[oculto] ipc [oculto]"),
            std::string::npos)
      << log;
  const std::string& conf = files.at("velanu-nubo-informe/configuracion.json");
  EXPECT_NE(conf.find("\"org_name\": \"Panadería Núñez\""), std::string::npos) << conf;
  EXPECT_NE(files.at("velanu-nubo-informe/estado.json").find("\"paired\":true"), std::string::npos);
  // The chosen printer is no secret, so its path must come through unchanged.
  EXPECT_NE(files.at("velanu-nubo-informe/impresora.json").find(cfg.Printer), std::string::npos);
  const std::string& versions = files.at("velanu-nubo-informe/versiones.txt");
  EXPECT_NE(versions.find("Velanu Nubo: 0.1.1\n"), std::string::npos) << versions;
  // Depends on the empty root, where there is no dpkg status file to read.
  EXPECT_NE(versions.find("Paquete velanu-nubo: no instalado\n"), std::string::npos) << versions;
  EXPECT_NE(versions.find("libcurl: libcurl/"), std::string::npos) << versions;
}

}  // namespace
}  // namespace nubo
