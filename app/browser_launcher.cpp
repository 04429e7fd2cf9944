#include "app/browser_launcher.h"

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>

extern char** environ;

namespace nubo {

namespace {
// P_PIDFD for waitid, which this C library's headers do not name yet.
constexpr int kWaitByPidFd = 3;
}  // namespace

BrowserLauncher::BrowserLauncher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  reaper_ = std::thread([this] { reap(); });
}

BrowserLauncher::~BrowserLauncher() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  reaper_.join();
  MutexLock lock(mu_);
  for (int fd : pidFds_) ::close(fd);
  ::close(wakeFd_);
}

void BrowserLauncher::open(const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser that xdg-open may start outlives us; it must not hold our listening socket or
  // files, whatever flags they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string prog = "xdg-open";
  std::vector<char*> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  // The agent ignores SIGPIPE and blocks the quit signals; the programs it starts get the usual
  // behaviour back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  int rc = posix_spawnp(&pid, "xdg-open", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return;
  int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidFd < 0) return;
  {
    MutexLock lock(mu_);
    pidFds_.push_back(pidFd);
  }
  uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
}

void BrowserLauncher::reap() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      fds.push_back({wakeFd_, POLLIN, 0});
      for (int fd : pidFds_) fds.push_back({fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    uint64_t count;
    (void)::read(wakeFd_, &count, sizeof count);
    MutexLock lock(mu_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      siginfo_t info{};
      // The outcome is not looked at; the wait only lets the system forget the helper.
      ::waitid(static_cast<idtype_t>(kWaitByPidFd), static_cast<id_t>(fds[i].fd), &info,
               WEXITED | WNOHANG);
      ::close(fds[i].fd);
      std::erase(pidFds_, fds[i].fd);
    }
  }
}

}  // namespace nubo
