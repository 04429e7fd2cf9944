#include "app/startup.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "app/browser_launcher.h"
#include "app/flags.h"
#include "app/open_files.h"
#include "app/quit_signals.h"
#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "cloud/heartbeat.h"
#include "cloud/work_loop.h"
#include "core/clock.h"
#include "core/file_util.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "panel/loopback_listener.h"
#include "panel/panel_server.h"
#include "panel/peer_owner.h"
#include "printer/devices.h"
#include "printer/hotplug.h"
#include "printer/kept_tickets.h"
#include "printer/network_discovery.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_worker.h"
#include "printer/usb_presence.h"

namespace nubo {

namespace {

// mkdir -p with the given mode for every folder it makes.
Error makeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeFolders(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

std::string joinPath(const std::string& a, const std::string& b) {
  return cleanPath(a + "/" + b);
}

void runInstallerMode(const std::string& resultPath) {
  SetupResult result;
  Error err = setupPrinter(result);
  std::string text =
      err ? "Impresora no instalada todavía: " + err.text() + ". Podrás hacerlo desde Velanu Nubo."
          : result.Message;
  // The exit status stays 0 whatever happens here, so an installer that runs this never fails
  // because of it; whoever runs it by hand is told why there is no result.
  if (Error e = writeFileWithMode(resultPath, text, 0644)) {
    const std::string line = "Velanu Nubo: no se pudo escribir el resultado: " + e.text() + "\n";
    (void)writeAllFd(2, line.data(), line.size());
  }
}

// The start-up printer check: drop a target that does not look like a ticket printer unless it
// was chosen by hand, then look for one when none is set. A USB printer found is followed by
// what it is from then on.
void startupPrinterCheck(App& app, const DeviceRoots& roots) {
  const Config c = app.config();
  if (!c.Printer.empty() && !c.PrinterManual && !looksLikeTicketPrinter(c.Printer)) {
    logf("se descarta la impresora %q: no parece de tickets y no se eligió a mano", c.Printer);
    app.updateConfig([](Config& cfg) {
      cfg.Printer.clear();
      cfg.PrinterIdentity = {};
    });
  } else if (!c.Printer.empty()) {
    return;
  }
  std::string found = autodetectExisting(roots);
  if (found.empty()) return;
  const UsbIdentity id = identityOfTarget(roots, found).value_or(UsbIdentity{});
  app.updateConfig([&](Config& cfg) {
    cfg.Printer = found;
    cfg.PrinterIdentity = id;
  });
  logf("impresora encontrada al arrancar: %q", found);
}

// How long a printer check after a USB printer came or went waits for the printer worker, so the
// panel shows the change within 2 s.
constexpr std::chrono::milliseconds kHotplugCheckWait{1500};

// Runs a loop on a thread of its own until ctx ends. An exception that escapes it is logged and
// the loop starts again after a pause, so one unforeseen failure does not stop the till for good.
// onEnd runs once the loop is over.
std::thread startLoop(const char* name, const Context& ctx, std::function<void()> body,
                      std::function<void()> onEnd = nullptr) {
  return std::thread([name, ctx, body = std::move(body), onEnd = std::move(onEnd)] {
    while (!ctx.done()) {
      try {
        body();
        break;
      } catch (const std::exception& e) {
        logf("%s: %v", name, std::string(e.what()));
      } catch (...) {
        logf("%s: error desconocido", name);
      }
      sleepFor(ctx, std::chrono::seconds(1));
    }
    if (onEnd) onEnd();
  });
}

}  // namespace

std::string defaultDataDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] == '/') base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  }
  if (base.empty()) return kDataDirName;
  return joinPath(base, kDataDirName);
}

void fatal(const std::string& message) {
  Logger::line(message);
  std::string line = "Velanu Nubo: " + message + "\n";
  (void)writeAllFd(2, line.data(), line.size());
  std::exit(1);
}

int claimPort(int port) {
  return listenOnLoopback(port);
}

HandOver askRunningToShow(const std::string& secret, int port, std::chrono::milliseconds limit) {
  CURL* curl = curl_easy_init();
  if (!curl) return HandOver::NoAnswer;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/internal/show";
  std::string header = "X-Nubo-IPC: " + secret;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (status >= 200 && status < 300) return HandOver::Shown;
  if (status == 403) return HandOver::Refused;
  return HandOver::NoAnswer;
}

namespace {

// Says why this start goes no further, in the log and on standard error.
void tellWhyNot(const std::string& message) {
  logf("%s", message);
  std::string line = "Velanu Nubo: " + message + "\n";
  (void)writeAllFd(2, line.data(), line.size());
}

// The hand-over key from ipcKeyPath; a text a header cannot carry is no key.
Error readHandOverKey(const std::string& ipcKeyPath, std::string& secret) {
  secret.clear();
  if (Error e = readFile(ipcKeyPath, secret)) {
    secret.clear();
    return e;
  }
  for (unsigned char c : secret) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      secret.clear();
      return Error::msg(ipcKeyPath + " no es un texto que se pueda enviar");
    }
  }
  return {};
}

// Another program holds the panel's port. Only this account's own agent gets the hand-over key:
// anyone else's listener is sent nothing, and this start ends with status 1, in the background
// too, so that a supervisor sees it.
int startBesideThePortsHolder(const Flags& flags, const std::string& ipcPath,
                              const Durations& durations) {
  const std::string port = std::to_string(panelPort);
  const std::optional<uid_t> holder = PeerOwners().ownerOfLoopbackListener(panelPort);
  if (!holder || *holder != ::geteuid()) {
    tellWhyNot((holder ? "otra cuenta de este ordenador tiene el puerto "
                       : "no se sabe qué cuenta de este ordenador tiene el puerto ") +
               port + "; no se le envía nada y este Velanu Nubo no arranca");
    return 1;
  }
  // Our own agent runs: a start in the background has nothing to show.
  if (flags.background) return 0;
  std::string secret;
  const Error unread = readHandOverKey(ipcPath, secret);
  if (askRunningToShow(secret, panelPort, durations.handOverLimit) != HandOver::Refused) return 0;
  const std::string panel = "http://127.0.0.1:" + port + "/";
  if (unread) {
    tellWhyNot(
        "Velanu Nubo ya funciona en esta cuenta, pero no se pudo leer la clave de traspaso (" +
        unread.userText() + ") y no abre su panel; ábrelo en " + panel);
  } else {
    tellWhyNot(
        "Velanu Nubo ya funciona en esta cuenta con otra clave de traspaso que la de " + ipcPath +
        " (otra carpeta de datos, o una clave vieja) y no abre su panel; ábrelo en " + panel);
  }
  return 1;
}

}  // namespace

int runAgent(const std::string& program, const std::vector<std::string>& args) {
  // Before any thread exists, so that every thread inherits the blocked quit signals.
  QuitSignals quitSignals;
  // A printer, browser or service that goes away mid-write must give a write error, not end
  // the agent.
  ::signal(SIGPIPE, SIG_IGN);
  FlagParse parsed = parseFlags(args);
  if (parsed.outcome == FlagParse::Outcome::Help) {
    std::cerr << usageText(program);
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::Bad) {
    std::cerr << parsed.complaint << "\n" << usageText(program);
    return 2;
  }
  const Flags& flags = parsed.flags;
  if (flags.version) {
    std::cout << "Velanu Nubo " << agentVersion << "\n";
    return 0;
  }

  if (!flags.setupPrinter.empty()) {
    runInstallerMode(flags.setupPrinter);
    return 0;
  }

  std::string dataDir = flags.dataDir.empty() ? defaultDataDir() : flags.dataDir;
  if (Error e = makeFolders(dataDir, 0700)) {
    fatal("No se pudo crear la carpeta de datos: " + e.text());
  }

  std::string logPath = joinPath(dataDir, "velanu-nubo.log");
  Logger::setFile(logPath);

  logf("Velanu Nubo %s arrancando (%s/%s)", agentVersion, "linux", "amd64");
  raiseOpenFileLimit();

  const Durations durations;
  std::string ipcPath = joinPath(dataDir, "ipc.key");
  int listenFd = claimPort(panelPort);
  if (listenFd < 0) return startBesideThePortsHolder(flags, ipcPath, durations);

  AppSettings settings;
  settings.cfgPath = joinPath(dataDir, "config.json");
  settings.uiToken = randomHex(24);
  settings.ipcSecret = randomHex(24);
  settings.durations = durations;

  // Only the holder of the port writes the secret, into a new private file: one left over (with
  // wider permissions, or a link to somewhere else) is removed first, never written through.
  if (Error e = writeFreshFile(ipcPath, settings.ipcSecret, 0600)) logf("clave de traspaso: %v", e);

  LoadedConfig loaded = loadConfig(settings.cfgPath);
  settings.serverURL = defaultServerURL;
  if (!loaded.config.Server.empty()) settings.serverURL = loaded.config.Server;
  if (!flags.server.empty()) settings.serverURL = flags.server;

  // The parts, each on the ones made before it; destroyed in the reverse order.
  App app(std::move(settings), std::move(loaded.config), loaded.notSaved);
  PrinterWorker printerWorker(std::make_shared<DevicePort>());
  PrintGate printer(app, printerWorker);
  CloudLink cloud(app, cloudClient());
  SystemClock clock;
  KeptTickets kept(joinPath(dataDir, kKeptTicketsFolder));
  {
    const KeptTickets::Loaded k = kept.load(clock.now());
    if (k.err) logf("tickets guardados: %v", k.err);
    if (k.setAside) {
      logf("tickets guardados: la carpeta estaba dañada; apartada en %s",
           joinPath(dataDir, kKeptTicketsFolder) + kKeptTicketsDamagedSuffix);
    }
  }
  app.setUnpairHook([&kept] {
    if (Error e = kept.clear()) logf("tickets guardados: %v", e);
  });
  WorkLoop work(app, cloud, printer, clock, joinPath(dataDir, kPrintedJobsFile), &kept);
  Heartbeat heartbeat(app, cloud, printer, clock);
  BrowserLauncher browser;
  const std::string panelURL = "http://127.0.0.1:" + std::to_string(panelPort) + "/";
  // Under --no-tray the agent never opens the panel: no hook, so a hand-over shows nothing.
  if (!flags.noTray) app.setShowUIHook([&browser, panelURL] { browser.open(panelURL); });

  // Network printers that announce themselves are heard from the start; the panel asks for the
  // list when it shows it.
  NetworkDiscovery network(true);
  PanelServer server(PanelParts{app, printer, cloud, &kept, &network}, listenFd, panelPort);
  server.start();

  startupPrinterCheck(app, printer.deviceRoots());
  app.setSuggestedPrinter(suggestedUsbPrinter(printer.deviceRoots()));

  const Context lifetime = Context::background().withCancel();
  // USB printers plugged in or pulled out reach the panel and the service at once.
  auto deviceEvents = openDeviceEvents(printer.deviceRoots());
  if (deviceEvents) {
    logf("las impresoras USB se siguen con %s", std::string(deviceEvents->name()));
  } else {
    logf("las impresoras USB que se enchufen no se verán hasta la próxima comprobación");
  }
  auto hotplug = std::make_unique<HotplugWatch>(std::move(deviceEvents), [&] {
    noticeUsbPrinters(printer, lifetime, kHotplugCheckWait);
    heartbeat.wake();
  });
  std::promise<void> workEnded;
  std::thread workThread = startLoop(
      "trabajos", lifetime, [&] { work.workLoop(lifetime); }, [&] { workEnded.set_value(); });
  std::thread beatThread =
      startLoop("estado", lifetime, [&] { heartbeat.heartbeatLoop(lifetime); });

  if (!flags.background && ::isatty(STDOUT_FILENO)) {
    std::cout << "Panel de Velanu Nubo: " << panelURL << std::endl;
  }
  if (!flags.noTray) {
    bool show = !flags.background || !app.paired() || app.currentPrinter().empty();
    if (show) app.showUI();
  }

  quitSignals.waitForQuit();
  quitSignals.watchForSecondSignal();

  // The quit, in order: no new work, the loops cancelled, the printer's queue closed (whoever
  // waits for the printer, a drawer press on the panel included, gets its answer now), a result
  // in flight given its grace, the panel closed, the printer released. The panel closes while
  // the grace runs, so the whole quit takes at most the longer of the two plus the printer's
  // limit (2.5 s), however stuck the printer is.
  lifetime.cancel();
  printerWorker.close();
  std::thread panelClose([&] { server.shutdown(durations.shutdownLimit); });
  if (workEnded.get_future().wait_for(durations.resultGrace) != std::future_status::ready) {
    work.cutResults();
  }
  workThread.join();
  beatThread.join();
  panelClose.join();
  hotplug.reset();
  printerWorker.stop(durations.printerStopLimit);
  ::unlink(ipcPath.c_str());
  Logger::line("Velanu Nubo se detiene");
  quitSignals.stopWatching();
  return 0;
}

}  // namespace nubo
