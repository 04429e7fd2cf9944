/*
 * Gathers a set of text files about the agent in memory and packs them into one archive for
 * download. A request goes from handleReport to handleReportWith, which has supportReportFiles
 * build the files, has makeTarGz compress them and then sets the download headers. Secrets are
 * kept out in two steps: the token fields are emptied in a local copy of the configuration, and
 * withoutSecrets then runs over the finished files. A log or system file that can't be read
 * doesn't stop the report: a short text stands in for it, or it is left out.
 */
#include "panel/support_report.h"

#include <archive.h>
#include <curl/curl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>

#include "core/base64.h"
#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/timestamp.h"
#include "printer/devices.h"

namespace nubo {

namespace {

constexpr const char* kFolder = "velanu-nubo-informe/";
// A log is at most a little over 1 MiB; anything more is not the agent's log.
constexpr std::size_t kMostLogBytes = 4u << 20;

// A failed read becomes the text itself, in brackets, so the report shows why the log is missing.
std::string readOrSay(const std::string& path, std::size_t limit = kMostLogBytes) {
  std::string text;
  if (Error e = readFile(path, text, limit)) return "(" + e.text() + ")\n";
  return text;
}

// The first PRETTY_NAME line decides: PRETTY_NAME="Mi Linux" gives Mi Linux without the quotes. An
// unreadable file, or one without such a line, gives "desconocido".
std::string osName(const SystemRoots& roots) {
  std::string text;
  if (readFile(cleanPath(roots.root + "/etc/os-release"), text, 65536)) return "desconocido";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // After a last line without a line feed this is one past the size, which ends the loop.
    at = end + 1;
    if (!line.starts_with("PRETTY_NAME=")) continue;
    line = line.substr(12);
    // The size check keeps a lone quote, which is both front and back, from being taken for a
    // pair.
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      line = line.substr(1, line.size() - 2);
    }
    return line;
  }
  return "desconocido";
}

std::string programPath() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating null, so the string is built from the returned length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "desconocido";
}

std::string versions(const SystemFacts& facts, const SystemRoots& roots) {
  utsname u{};
  std::string kernel =
      ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release + " " + u.machine : "desconocido";
  std::string out;
  out += "Velanu Nubo: " + std::string(agentVersion) + "\n";
  out += "Programa: " + programPath() + "\n";
  out += "Paquete velanu-nubo: " +
         (facts.PackageVersion.empty() ? std::string("no instalado") : facts.PackageVersion) + "\n";
  out += "Sistema: " + osName(roots) + "\n";
  out += "Núcleo: " + kernel + "\n";
  out += std::string("libcurl: ") + curl_version() + "\n";
  out += std::string("libarchive: ") + archive_version_details() + "\n";
  return out;
}

const char* kReadMe =
    "Informe de Velanu Nubo para soporte\n"
    "\n"
    "velanu-nubo.log, velanu-nubo.log.1  el registro del agente (el .1 es el anterior)\n"
    "configuracion.json                  la configuración, sin el token de la vinculación\n"
    "estado.json                         lo que muestra el panel ahora\n"
    "impresora.json                      la impresora elegida, su estado y las que hay\n"
    "equipo.json                         la cuenta, sus permisos y el arranque automático\n"
    "versiones.txt                       versiones del agente, del paquete y del sistema\n"
    "\n"
    "No contiene nada que permita vincular este ordenador, imprimir en él ni abrir su\n"
    "panel: donde aparecería un secreto pone [oculto].\n";

}  // namespace

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    // Each search starts after the marker just written. Otherwise a secret such as "oculto" would
    // be found inside its own marker again and the loop would never end.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::char_traits<char>::length(kHiddenText))) {
      text.replace(at, secret.size(), kHiddenText);
    }
  }
  return text;
}

std::vector<ArchiveFile> supportReportFiles(const PanelParts& parts, const SystemRoots& roots) {
  App& app = parts.app;
  const std::string folder = dataFolderOf(app);
  const std::string logPath = logPathOf(app);
  const SystemFacts facts = systemFacts(logPath, roots);

  Config cfg = app.config();
  // Collected before the two token fields are cleared below, or there would be nothing left to
  // search for. The base64 form is listed because that is how the token stands in the
  // configuration file.
  std::vector<std::string> secrets = {cfg.Token, base64Encode(cfg.Token), cfg.TokenEnc,
                                      app.uiToken(), app.ipcSecret()};
  // The hand-over secret on disk, should it be another run's.
  if (!folder.empty()) {
    std::string onDisk;
    if (!readFile(folder + "/ipc.key", onDisk, 4096)) secrets.push_back(onDisk);
  }
  // Only this local copy is emptied; the running agent keeps its token.
  cfg.Token.clear();
  cfg.TokenEnc.clear();

  std::vector<ArchiveFile> files;
  files.push_back({"LEEME.txt", kReadMe});
  if (!logPath.empty()) {
    files.push_back({kLogFileName, readOrSay(logPath)});
    std::string older;
    // There may be no previous log, so a failed read leaves the file out instead of explaining
    // itself as the current log does.
    if (!readFile(logPath + ".1", older, kMostLogBytes)) {
      files.push_back({std::string(kLogFileName) + ".1", std::move(older)});
    }
  }
  files.push_back({"configuracion.json", encodeConfig(cfg) + "\n"});
  files.push_back({"estado.json", app.stateJSON() + "\n"});
  {
    JsonWriter w(JsonWriter::Layout::Indented);
    w.beginObject().member("elegida", app.currentPrinter()).key("estado");
    writeJSON(w, app.printerStatus());
    w.key("encontradas");
    writeJSON(w, discoverDevices());
    w.endObject();
    files.push_back({"impresora.json", w.take() + "\n"});
  }
  {
    JsonWriter w(JsonWriter::Layout::Indented);
    writeJSON(w, facts);
    files.push_back({"equipo.json", w.take() + "\n"});
  }
  files.push_back({"versiones.txt", versions(facts, roots)});

  // Runs after the last file is added, so the same secrets are taken out of all of them, and the
  // prefix makes the archive unpack into a single folder.
  for (ArchiveFile& f : files) {
    f.name = kFolder + f.name;
    f.content = withoutSecrets(std::move(f.content), secrets);
  }
  return files;
}

HttpResponse handleReportWith(const PanelParts& parts, const SystemRoots& roots) {
  // One reading of the clock dates the archived files and names the download, so the two agree.
  const Timestamp now = Timestamp::now();
  std::string archive;
  if (Error e = makeTarGz(supportReportFiles(parts, roots), now.unixSeconds, archive)) {
    return replyJSON(e);
  }
  // The local date and time, digits only, for the file name.
  std::string stamp;
  // The first 19 characters run to the seconds: 2026-12-15T10:00:00 leaves 20261215100000, and the
  // dash put in below makes it 20261215-100000.
  for (char c : now.rfc3339().substr(0, 19)) {
    if (c >= '0' && c <= '9') stamp.push_back(c);
  }
  // insert throws when the text has fewer than eight characters, so the full date must be there.
  stamp.insert(8, "-");
  HttpResponse r;
  r.body = std::move(archive);
  r.setHeader("Content-Type", "application/gzip");
  r.setHeader("Content-Disposition",
              "attachment; filename=\"velanu-nubo-informe-" + stamp + ".tar.gz\"");
  r.setHeader("Cache-Control", "no-store");
  return r;
}

HttpResponse handleReport(const PanelParts& parts, const HttpRequest&) {
  return handleReportWith(parts, {});
}

}  // namespace nubo
