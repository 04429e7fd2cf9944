/*
 * Takes the agent from its command line to its end. runAgent settles the flags and the data
 * folder, then claims the panel port, which doubles as the one-instance lock: a start that cannot
 * get it may ask the holder to show its panel, and leaves. The winner writes the secret that such
 * a request carries, loads the configuration, and starts the panel server and two worker threads.
 * From then on the App is shared between threads, so the helpers here that touch it take app.mu.
 */
#include "core/startup.h"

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
#include <thread>

#include "core/file_util.h"
#include "core/flags.h"
#include "core/log.h"
#include "core/random_hex.h"
#include "panel/panel_server.h"
#include "printer/devices.h"
#include "printer/printer_platform.h"

extern char** environ;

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
  // Parents come first, since mkdir makes one level only. For "/a/b" this recurses on "/a", whose
  // slash is at position 0, so the recursion stops there; a bare name has no parent to make.
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeFolders(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Kept because the stat below can overwrite errno. If another process has made the folder in
    // the meantime, that counts as success.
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
  (void)writeFileWithMode(resultPath, text, 0644);
}

// The start-up printer check: drop a target that does not look like a ticket printer unless it
// was chosen by hand, then look for one when none is set.
void startupPrinterCheck(App& app) {
  // Carries the answer out of the locked block, so that the printer search below runs without
  // app.mu held.
  bool empty;
  {
    std::lock_guard lock(app.mu);
    Config& c = app.cfg;
    if (!c.Printer.empty() && !c.PrinterManual && !looksLikeTicketPrinter(c.Printer)) {
      logf("se descarta la impresora %q: no parece de tickets y no se eligió a mano", c.Printer);
      c.Printer.clear();
      app.saveLocked();
    }
    empty = c.Printer.empty();
  }
  if (!empty) return;
  std::string found = autodetectExisting();
  if (found.empty()) return;
  std::lock_guard lock(app.mu);
  app.cfg.Printer = found;
  app.saveLocked();
}

// Publishes the two callbacks in app under its lock, then blocks until quitUI runs. quitUI refers
// to the local promise and completes quitSequence before it releases the wait, so the caller
// resumes with the shutdown already done.
void runUI(App& app, const std::string& panelURL, bool showAtStart,
           std::function<void()> quitSequence) {
  std::promise<void> done;
  {
    std::lock_guard lock(app.mu);
    app.showUI = [panelURL] { openBrowser(panelURL); };
    app.quitUI = [quitSequence, &done] {
      quitSequence();
      done.set_value();
    };
  }
  if (showAtStart) {
    std::function<void()> show;
    {
      std::lock_guard lock(app.mu);
      show = app.showUI;
    }
    show();
  }
  done.get_future().wait();
}

}  // namespace

std::string defaultDataDir() {
  std::string base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is not used, and HOME is not tried in its place: base stays empty
  // and the result is the bare folder name, relative to the working directory. An empty variable
  // counts as unset.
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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux this allows binding while old connections of a former run linger in TIME_WAIT, yet
  // the bind still fails while another socket listens there, which is what lets the port serve as
  // a lock.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void askRunningToShow(const std::string& ipcKeyPath, int port, std::chrono::milliseconds limit) {
  std::string secret;
  if (readFile(ipcKeyPath, secret)) return;
  // A header value cannot carry line breaks or other control characters; such a file cannot
  // be sent as it is, so nothing is sent.
  for (unsigned char c : secret) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return;
  }
  CURL* curl = curl_easy_init();
  if (!curl) return;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/internal/show";
  std::string header = "X-Nubo-IPC: " + secret;
  curl_slist* headers = curl_slist_append(nullptr, header.c_str());
  // A name with nothing after the colon tells libcurl to leave out the Content-Type it would
  // otherwise add to a POST.
  headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps proxy settings from the environment away from a loopback request that carries the
  // secret.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  // Without a callback libcurl would print the reply to standard output; returning the full size
  // reports it as consumed. The plus turns the lambda into a plain function pointer, which a
  // variadic call needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; });
  (void)curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void openBrowser(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser that xdg-open may start outlives us; it must not hold our listening socket or
  // files, whatever flags they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string prog = "xdg-open";
  std::vector<char*> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  // The agent ignores SIGPIPE; the programs it starts get the usual behaviour back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  // Reap it whenever it ends so no zombie is left behind; its outcome is not looked at.
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int runAgent(const std::string& program, const std::vector<std::string>& args) {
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

  if (!flags.setupPrinter.empty()) {
    runInstallerMode(flags.setupPrinter);
    return 0;
  }

  std::string dataDir = flags.dataDir.empty() ? defaultDataDir() : flags.dataDir;
  if (Error e = makeFolders(dataDir, 0700)) {
    fatal("No se pudo crear la carpeta de datos: " + e.text());
  }

  std::string logPath = joinPath(dataDir, "velanu-nubo.log");
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd >= 0) Logger::setFd(logFd);

  logf("Velanu Nubo %s arrancando (%s/%s)", agentVersion, "linux", "amd64");

  std::string ipcPath = joinPath(dataDir, "ipc.key");
  App app;
  // Claimed before the secret is written, so a second start does not overwrite the ipc.key of the
  // agent that is running.
  int listenFd = claimPort(panelPort);
  if (listenFd < 0) {
    if (!flags.background) askRunningToShow(ipcPath, panelPort, app.durations.handOverLimit);
    return 0;
  }

  app.cfgPath = joinPath(dataDir, "config.json");
  app.uiToken = randomHex(24);
  app.ipcSecret = randomHex(24);

  // Only the holder of the port writes the secret; the file is made private even when an old
  // one with wider permissions is left over.
  if (writeFileWithMode(ipcPath, app.ipcSecret, 0600).ok()) ::chmod(ipcPath.c_str(), 0600);

  app.cfg = loadConfig(app.cfgPath).config;
  app.serverURL = defaultServerURL;
  // The address given on the command line wins over the configured one, which wins over the
  // default.
  if (!app.cfg.Server.empty()) app.serverURL = app.cfg.Server;
  if (!flags.server.empty()) app.serverURL = flags.server;
  app.conn = app.cfg.Token.empty() ? kConnUnpaired : kConnConnecting;
  app.connErr.clear();

  Context lifetime = Context::background().withCancel();

  PanelServer server(app, listenFd, panelPort);
  server.start();

  startupPrinterCheck(app);

  // Both threads are joined when runAgent returns and, being declared after app and server, end
  // before those are destroyed. They are handed lifetime rather than the jthread stop token, so
  // lifetime must be cancelled before the return, or the join would wait for loops that were not
  // told to stop.
  std::jthread work([&app, lifetime] { app.workLoop(lifetime); });
  std::jthread heartbeat([&app, lifetime] { app.heartbeatLoop(lifetime); });

  // Cancels the loops first, then gives the server a limited time to stop, and removes the secret
  // last.
  auto quitSequence = [&app, &server, lifetime, ipcPath] {
    lifetime.cancel();
    server.shutdown(app.durations.shutdownLimit);
    ::unlink(ipcPath.c_str());
  };

  if (flags.noTray) {
    OneSlotChannel never;
    never.wait(lifetime);
    return 0;
  }

  // A background start stays silent only when the agent is paired and has a printer; with either
  // missing the panel opens anyway.
  bool show = !flags.background || !app.paired() || app.currentPrinter().empty();
  std::string panelURL = "http://127.0.0.1:" + std::to_string(panelPort) + "/";
  runUI(app, panelURL, show, quitSequence);
  lifetime.cancel();
  return 0;
}

}  // namespace nubo
