// A panel server alone in a fresh process, for tests that look at the server from outside:
//   panel_test_server [UID]
// becomes UID (user and group) when given, serves on a free loopback port, prints
// "port=P token=T" on its first line and serves until SIGTERM, which the end of the test that
// started it sends too. It waits a minute for a request's header.
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app.h"
#include "core/random_hex.h"
#include "panel/loopback_listener.h"
#include "panel/panel_server.h"
#include "tests/support/agent_parts.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  // Held back from every thread, taken below by the main one.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
  const pid_t test = ::getppid();
  if (argc > 1) {
    auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      std::perror("setresuid");
      return 1;
    }
  }
  // A test that dies without stopping it leaves no server behind (set after the change of user,
  // which clears it).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != test) return 0;
  int port = 0;
  int fd = nubo::listenOnLoopback(0, &port);
  if (fd < 0) {
    std::perror("listen");
    return 1;
  }
  nubo::test::TempDir dir;
  nubo::AppSettings settings = nubo::test::settingsIn(dir, "http://127.0.0.1:9");
  settings.uiToken = nubo::randomHex(24);
  settings.ipcSecret = nubo::randomHex(24);
  // Far longer than any test waits: what ends a connection before it is the server's own choice.
  settings.durations.headerReadLimit = std::chrono::minutes(1);
  nubo::test::AgentParts agent(settings);
  nubo::PanelServer server(nubo::PanelParts{agent.app, agent.printer, agent.cloud}, fd, port);
  server.start();
  std::printf("port=%d token=%s\n", port, agent.app.uiToken().c_str());
  std::fflush(stdout);
  int sig = 0;
  while (::sigwait(&term, &sig) != 0) {
  }
  server.shutdown(std::chrono::milliseconds(200));
  return 0;
}
