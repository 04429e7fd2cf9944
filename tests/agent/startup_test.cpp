// Drives the agent binary: command line, data folder, log, single instance and hand-over,
// installer mode and the start-up printer check. These tests hold the panel's fixed port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "core/app.h"
#include "tests/agent/agent_process.h"
#include "tests/support/eventually.h"
#include "tests/support/text_search.h"

namespace nubo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Everything written to the terminal whose other side is master, once every writer has closed
// that side (reads then end with EIO).
std::string drainTerminal(int master) {
  std::string out;
  char buf[256];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class AgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    data_ = root_ + "/datos/anidada";
    // A stand-in for xdg-open that records its arguments and the descriptors it inherited.
    bin_ = root_ + "/bin";
    fs::create_directories(bin_);
    opened_ = root_ + "/opened";
    writeText(bin_ + "/xdg-open",
              "#!/bin/sh\n"
              "echo \"args:$#:$1\" >> \"" +
                  opened_ +
                  "\"\n"
                  "for f in /proc/$$/fd/*; do echo \"fd:$(readlink \"$f\")\" >> \"" +
                  opened_ + "\"; done\n");
    fs::permissions(bin_ + "/xdg-open", fs::perms::owner_all);
    env_ = {{"PATH", bin_ + ":" + std::string(getenv("PATH"))},
            {"HOME", root_ + "/home"},
            {"XDG_CONFIG_HOME", ""}};
    ASSERT_FALSE(waitForPort(panelPort, 0ms)) << "another agent holds the panel port";
  }
  void TearDown() override {
    // A hand-over opens the panel through the stand-in, which writes into root_ and may outlive
    // the agent: root_ goes only once no copy runs.
    EXPECT_TRUE(eventually([&] { return !standInRunning(); })) << "the stand-in never ended";
  }

  std::unique_ptr<AgentProcess> start(std::vector<std::string> extra) {
    std::vector<std::string> args{"--data-dir", data_, "--server", "http://127.0.0.1:9"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<AgentProcess>(args, env_);
    agents_.push_back(p->pid());
    EXPECT_TRUE(waitForPort(panelPort, 10s));
    // The port takes connections as soon as it is claimed; a page answered says the server runs,
    // which is after the start-up has written the hand-over key.
    EXPECT_TRUE(httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"}).has_value());
    return p;
  }

  std::vector<std::string> openedURLs() {
    std::vector<std::string> urls;
    std::istringstream in(test::readWholeFile(opened_));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("args:", 0) == 0) urls.push_back(line);
    }
    return urls;
  }

  // Whether a copy of the stand-in still runs: a child of an agent this test started, or a
  // process whose command line names the stand-in (one that outlived its agent). The agent starts
  // it before it answers a hand-over or goes on with its start, so once that is over and no copy
  // runs, every opening it asked for is in the record. Its command line alone does not say so at
  // once: the kernel lets the agent go on as soon as the new program has replaced the copy of
  // the agent, a moment before the arguments can be read back.
  bool standInRunning() {
    const std::string standIn = bin_ + "/xdg-open";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename();
      if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
      if (std::find(agents_.begin(), agents_.end(), parentOf(entry.path() / "stat")) !=
          agents_.end()) {
        return true;
      }
      if (test::readWholeFile(entry.path() / "cmdline").find(standIn) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // The parent process named in a /proc/<pid>/stat: the field after the state, which follows
  // the name in parentheses (a name that may itself hold spaces and parentheses).
  static pid_t parentOf(const fs::path& stat) {
    const std::string text = test::readWholeFile(stat);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
  }
  // The openings once every copy of the stand-in has ended.
  std::vector<std::string> openedURLsWhenSettled() {
    EXPECT_TRUE(eventually([&] { return !standInRunning(); })) << "the stand-in never ended";
    return openedURLs();
  }
  // Waits until the record holds n openings.
  bool waitOpened(std::size_t n) {
    return eventually([&] { return openedURLs().size() >= n; });
  }
  // Ends the agent with the quit signal: whatever it does before it waits for one is done.
  void quit(AgentProcess& agent) {
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(0, agent.wait(10s).status);
  }

  test::TempDir tmp_;
  std::string root_, data_, bin_, opened_;  // root_ is tmp_'s folder
  std::vector<pid_t> agents_;               // every agent start() started
  std::map<std::string, std::string> env_;
};

TEST_F(AgentStartup, OwnsDataFolderLogKeyAndPort) {
  auto agent = start({"--no-tray"});
  EXPECT_EQ(0700u, modeOf(data_));
  EXPECT_EQ(0700u, modeOf(root_ + "/datos"));

  std::string log = test::readWholeFile(data_ + "/velanu-nubo.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m,
      std::regex(
          R"(^(\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d) Velanu Nubo 0\.1\.1 arrancando \(linux/amd64\)\n)")))
      << log;
  auto now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  EXPECT_EQ(tm.tm_year + 1900, std::stoi(m[1]));
  EXPECT_EQ(tm.tm_mon + 1, std::stoi(m[2]));
  EXPECT_EQ(0600u, modeOf(data_ + "/velanu-nubo.log"));

  std::string key = test::readWholeFile(data_ + "/ipc.key");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{48}"))) << key;
  EXPECT_EQ(0600u, modeOf(data_ + "/ipc.key"));

  // A second start finds the port taken, hands over and ends with status 0 without touching the
  // running agent's secret.
  auto second = runAgent({"--no-tray", "--data-dir", data_}, env_, 10s);
  EXPECT_EQ(0, second.status);
  EXPECT_EQ(key, test::readWholeFile(data_ + "/ipc.key"));
  EXPECT_TRUE(waitForPort(panelPort, 100ms));
}

TEST_F(AgentStartup, HandOverNeedsTheExactSecretAndHost) {
  auto agent = start({"--no-tray"});
  std::string key = test::readWholeFile(data_ + "/ipc.key");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
  };
  std::string wrong = key;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"right secret", {"Host: 127.0.0.1:17321", "X-Nubo-IPC: " + key}, 204},
      {"localhost host", {"Host: localhost:17321", "X-Nubo-IPC: " + key}, 204},
      {"one character off", {"Host: 127.0.0.1:17321", "X-Nubo-IPC: " + wrong}, 403},
      {"missing", {"Host: 127.0.0.1:17321"}, 403},
      {"host without port", {"Host: 127.0.0.1", "X-Nubo-IPC: " + key}, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpRequest(panelPort, "POST", "/internal/show", c.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(c.status, r->status);
    if (c.status == 403) {
      EXPECT_EQ("no\n", r->body);
    }
  }
}

// A key left in the data folder as a link to another file: the agent makes its own key afresh in
// its place and writes nothing through the link.
TEST_F(AgentStartup, ALinkInTheKeysPlaceIsReplacedNotWrittenThrough) {
  fs::create_directories(data_);
  fs::permissions(data_, fs::perms::owner_all);
  const std::string outside = root_ + "/fuera";
  std::ofstream(outside) << "intacto";
  fs::create_symlink(outside, data_ + "/ipc.key");
  auto agent = start({"--no-tray"});
  EXPECT_EQ("intacto", test::readWholeFile(outside));
  EXPECT_FALSE(fs::is_symlink(data_ + "/ipc.key"));
  EXPECT_TRUE(
      std::regex_match(test::readWholeFile(data_ + "/ipc.key"), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(0600u, modeOf(data_ + "/ipc.key"));
}

// Under --no-tray the agent never opens its panel: a second start's hand-over is answered, and
// shows nothing.
TEST_F(AgentStartup, UnderNoTrayAHandOverOpensNothing) {
  auto agent = start({"--no-tray"});
  EXPECT_EQ(0, runAgent({"--data-dir", data_}, env_, 10s).status);
  EXPECT_TRUE(openedURLsWhenSettled().empty());
}

TEST_F(AgentStartup, PanelOpensThroughXdgOpenWithoutInheritedDescriptors) {
  // Unpaired: the panel opens at start even in the background.
  auto agent = start({"--background"});
  ASSERT_TRUE(waitOpened(1));
  ASSERT_EQ(std::vector<std::string>{"args:1:http://127.0.0.1:17321/"}, openedURLs());

  // A second start in the background ends at once without asking for anything.
  EXPECT_EQ(0, runAgent({"--background", "--data-dir", data_}, env_, 10s).status);
  EXPECT_EQ(1u, openedURLsWhenSettled().size());

  // A plain second start asks the running agent, which opens its panel again.
  EXPECT_EQ(0, runAgent({"--data-dir", data_}, env_, 10s).status);
  EXPECT_EQ(2u, openedURLsWhenSettled().size());

  std::string record = test::readWholeFile(opened_);
  ASSERT_NE(std::string::npos, record.find("fd:")) << "the stand-in could not list descriptors";
  EXPECT_EQ(std::string::npos, record.find("socket:")) << record;
  EXPECT_EQ(std::string::npos, record.find("velanu-nubo.log")) << record;
}

// The running agent is this account's own, and refuses the hand-over: the second start says why,
// in words true to the cause, and ends with status 1.
TEST_F(AgentStartup, RefusedHandOverIsReportedAndEndsWithStatusOne) {
  auto agent = start({"--no-tray"});
  const std::string key = test::readWholeFile(data_ + "/ipc.key");
  struct Case {
    const char* name;
    std::string ownKey;  // left in the second agent's data folder; empty: none
    std::string why;     // what the message says of the key
  };
  const std::string panel = "; ábrelo en http://127.0.0.1:17321/";
  const Case cases[] = {
      {"no key of its own", "",
       "pero no se pudo leer la clave de traspaso (No existe: " + root_ +
           "/otro/no key of its own/ipc.key) y no abre su panel"},
      {"a key left from an earlier run", std::string(48, '7'),
       "con otra clave de traspaso que la de " + root_ +
           "/otro/a key left from an earlier run/ipc.key (otra carpeta de datos, o una clave "
           "vieja) y no abre su panel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another data folder of the same account holds another key, or none.
    const std::string other = root_ + "/otro/" + c.name;
    if (!c.ownKey.empty()) {
      fs::create_directories(other);
      writeText(other + "/ipc.key", c.ownKey);
    }
    const std::string message = "Velanu Nubo ya funciona en esta cuenta" +
                                std::string(c.ownKey.empty() ? ", " : " ") + c.why + panel;
    auto r = runAgent({"--data-dir", other}, env_, 10s);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Velanu Nubo: " + message + "\n", r.err);
    EXPECT_EQ("", r.out);
    std::string log = test::readWholeFile(other + "/velanu-nubo.log");
    EXPECT_TRUE(test::lastLine(log).ends_with(" " + message)) << log;
    // Only the holder of the port writes a key.
    if (c.ownKey.empty()) {
      EXPECT_FALSE(fs::exists(other + "/ipc.key"));
    } else {
      EXPECT_EQ(c.ownKey, test::readWholeFile(other + "/ipc.key"));
    }
  }
  // The running agent is untouched and did not open its panel.
  EXPECT_EQ(key, test::readWholeFile(data_ + "/ipc.key"));
  EXPECT_TRUE(waitForPort(panelPort, 100ms));
  EXPECT_TRUE(openedURLs().empty());
}

// A program of another account that listens on the panel's port before the agent starts gets
// nothing from it, not even a connection, and the agent does not start, in the background too.
TEST_F(AgentStartup, AnotherAccountsListenerOnThePortGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  // The socket is made as the account "nobody": only this thread's file-system user changes.
  const uid_t before = static_cast<uid_t>(::setfsuid(65534));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::setfsuid(before);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(panelPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at)) << strerror(errno);
  ASSERT_EQ(0, ::listen(listener, 8));

  const std::string message =
      "otra cuenta de este ordenador tiene el puerto 17321; no se le envía nada y este Velanu "
      "Nubo no arranca";
  for (const char* mode : {"--no-tray", "--background"}) {
    SCOPED_TRACE(mode);
    // A key of an earlier run, which the listener must never see.
    fs::create_directories(data_);
    writeText(data_ + "/ipc.key", std::string(48, 'c'));
    auto r = runAgent({mode, "--data-dir", data_}, env_, 10s);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("Velanu Nubo: " + message + "\n", r.err);
    EXPECT_TRUE(
        test::lastLine(test::readWholeFile(data_ + "/velanu-nubo.log")).ends_with(" " + message));
    // Not a connection was made to the listener.
    EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0);
    EXPECT_EQ(EAGAIN, errno);
  }
  ::close(listener);
  EXPECT_TRUE(openedURLsWhenSettled().empty());
}

TEST_F(AgentStartup, PanelAddressIsPrintedOnlyToATerminalOutsideTheBackground) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string printed;
  };
  const Case cases[] = {
      {"terminal", {"--no-tray"}, "Panel de Velanu Nubo: http://127.0.0.1:17321/\n"},
      {"background", {"--no-tray", "--background"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, terminal = -1;
    ASSERT_EQ(0, ::openpty(&master, &terminal, nullptr, nullptr, nullptr));
    // Raw, so that the bytes read are the bytes written.
    termios mode{};
    ::tcgetattr(terminal, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);

    std::vector<std::string> args{"--data-dir", data_, "--server", "http://127.0.0.1:9"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    AgentProcess agent(args, env_, "", terminal);
    ::close(terminal);
    EXPECT_TRUE(waitForPort(panelPort, 10s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(0, agent.wait(10s).status);
    EXPECT_EQ(c.printed, drainTerminal(master));
    ::close(master);
  }
}

TEST_F(AgentStartup, BackgroundStaysClosedOnlyWhenPairedWithAPrinter) {
  fs::create_directories(data_);
  writeText(data_ + "/config.json",
            R"({"token_enc":"dG9r","printer":"/dev/usb/lp0","drawer_pin":0})");
  {
    auto agent = start({"--background"});
    quit(*agent);
    EXPECT_TRUE(openedURLsWhenSettled().empty());
  }
  auto agent = start({});
  quit(*agent);
  EXPECT_EQ(1u, openedURLsWhenSettled().size());
}

TEST_F(AgentStartup, DiscardsAPrinterThatIsNotATicketTarget) {
  struct Case {
    const char* name;
    std::string config;
    bool discarded;
  };
  const Case cases[] = {
      {"printer name", R"({"printer":"POS-58","printer_manual":false})", true},
      {"chosen by hand", R"({"printer":"POS-58","printer_manual":true})", false},
      {"device path", R"({"printer":"/dev/usb/lp0"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    writeText(data_ + "/config.json", c.config);
    auto agent = start({"--no-tray"});
    quit(*agent);
    std::string log = test::readWholeFile(data_ + "/velanu-nubo.log");
    std::string config = test::readWholeFile(data_ + "/config.json");
    const std::string line =
        "se descarta la impresora \"POS-58\": no parece de tickets y no se eligió a mano";
    if (c.discarded) {
      EXPECT_NE(std::string::npos, log.find(line)) << log;
      EXPECT_EQ(std::string::npos, config.find("\"printer\"")) << config;
    } else {
      EXPECT_EQ(std::string::npos, log.find("se descarta")) << log;
      EXPECT_NE(std::string::npos, config.find("\"printer\"")) << config;
    }
  }
}

TEST_F(AgentStartup, DamagedConfigurationStartsFromScratch) {
  fs::create_directories(data_);
  const std::string damaged = "{\"printer\": \"/dev/usb/lp0\", \"drawer_pin\": 1.5";
  writeText(data_ + "/config.json", damaged);
  auto agent = start({"--no-tray"});
  auto r = httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(200, r->status);
  EXPECT_NE(std::string::npos, test::readWholeFile(data_ + "/velanu-nubo.log")
                                   .find("configuración ilegible, se guarda una copia en \"" +
                                         data_ + "/config.json.damaged\" y se empieza de cero: "));
  EXPECT_EQ(damaged, test::readWholeFile(data_ + "/config.json.damaged"));
}

// A config.json that is there but cannot be read: the agent starts from zero and keeps no
// change, and the panel says so from the start, not only the log.
TEST_F(AgentStartup, AnUnreadableConfigurationIsShownInThePanel) {
  fs::create_directories(data_ + "/config.json");
  auto agent = start({"--no-tray"});
  auto r = httpRequest(panelPort, "GET", "/", {"Host: 127.0.0.1:17321"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(200, r->status);
  EXPECT_NE(std::string::npos,
            r->body.find("\"save_error\":\"No se puede leer la configuración (Es una carpeta: " +
                         data_ + "/config.json); no se guarda ningún cambio\""));
}

TEST(AgentCommandLine, ExitStatuses) {
  auto help = runAgent({"-h"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.err.find("URL de Velanu (solo para pruebas)"));

  for (std::vector<std::string> bad :
       {std::vector<std::string>{"-bogus"}, {"--data-dir"}, {"-no-tray=si"}}) {
    auto r = runAgent(bad);
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("-setup-printer")) << r.err;
  }
}

TEST(AgentCommandLine, VersionIsPrintedWithoutStartingAnything) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  auto r = runAgent({"--version"}, {{"HOME", root}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("Velanu Nubo 0.1.1\n", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_FALSE(fs::exists(root + "/.config"));
}

TEST(AgentCommandLine, DataFolderThatCannotBeMadeIsFatal) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  std::ofstream(root + "/fichero") << "x";
  auto r = runAgent({"--no-tray", "--data-dir", root + "/fichero/datos"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(std::regex_search(
      r.err,
      std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d No se pudo crear la carpeta de datos: .+\n)"
                 R"(Velanu Nubo: No se pudo crear la carpeta de datos: .+\n)")))
      << r.err;
}

TEST(AgentCommandLine, InstallerModeWritesItsResultAndTouchesNothingElse) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  std::string result = root + "/resultado.txt";
  auto r = runAgent({"--setup-printer", result}, {{"HOME", root}, {"XDG_CONFIG_HOME", ""}});
  EXPECT_EQ(0, r.status);
  std::string expected = fs::exists("/dev/usb/lp0")
                             ? "Impresora en /dev/usb/lp0"
                             : "Impresora no instalada todavía: fuera de Windows elige una ruta "
                               "a mano. Podrás hacerlo desde Velanu Nubo.";
  EXPECT_EQ(expected, test::readWholeFile(result));
  EXPECT_EQ(0644u, modeOf(result) | 0);
  EXPECT_FALSE(fs::exists(root + "/.config"));
}

// A result file that cannot be written: said on standard error, and still status 0, so that an
// installer that runs it does not fail because of it.
TEST(AgentCommandLine, InstallerModeSaysWhyItCouldNotWriteItsResult) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  fs::create_directory(root + "/carpeta");
  const struct {
    const char* name;
    std::string path;
    std::string cause;
  } cases[] = {
      {"missing folder", root + "/no-existe/resultado.txt", "no such file or directory"},
      {"a folder", root + "/carpeta", "is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runAgent({"--setup-printer", c.path}, {{"HOME", root}, {"XDG_CONFIG_HOME", ""}});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(
        "Velanu Nubo: no se pudo escribir el resultado: open " + c.path + ": " + c.cause + "\n",
        r.err);
    EXPECT_FALSE(fs::exists(root + "/.config"));
  }
}

TEST(AgentCommandLine, DefaultDataFolderFollowsTheUserConfigurationFolder) {
  test::TempDir tmp;
  const std::string root = tmp.path();
  {
    AgentProcess p({"--no-tray"}, {{"HOME", root}, {"XDG_CONFIG_HOME", ""}});
    ASSERT_TRUE(waitForPort(panelPort, 10s));
    EXPECT_EQ(0700u, modeOf(root + "/.config/velanu-nubo"));
  }
  {
    // A relative XDG_CONFIG_HOME does not count: the folder is relative to the working one.
    AgentProcess p({"--no-tray"}, {{"HOME", root}, {"XDG_CONFIG_HOME", "rel"}}, root);
    ASSERT_TRUE(waitForPort(panelPort, 10s));
    EXPECT_TRUE(fs::is_directory(root + "/velanu-nubo"));
    EXPECT_FALSE(fs::exists(root + "/rel"));
  }
}

}  // namespace
}  // namespace nubo::testing
