#include "app/quit_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "core/log.h"

namespace nubo {

namespace {

sigset_t quitSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits until one of the descriptors is readable; its index, or -1 on an unexpected error.
int waitReadable(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    return (fds[0].revents & POLLIN) ? 0 : 1;
  }
}

int takeSignal(int fd) {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd, &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

void bump(int fd) {
  uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace

QuitSignals::QuitSignals() {
  sigset_t set = quitSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
}

QuitSignals::~QuitSignals() {
  stopWatching();
  for (int fd : {signalFd_, stopFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

int QuitSignals::waitForQuit() {
  return takeSignal(signalFd_);
}

void QuitSignals::watchForSecondSignal() {
  if (watcher_.joinable()) return;
  watcher_ = std::thread([this] {
    int sig = 0;
    do {
      if (waitReadable(signalFd_, stopFd_) != 0) return;
      sig = takeSignal(signalFd_);
      // A logout sends SIGHUP right after SIGTERM: the same quit, not a user in a hurry.
    } while (sig == SIGHUP);
    Logger::line("segunda señal: Velanu Nubo termina sin esperar");
    // Straight to the kernel: nothing on the way out may wait for the threads still running,
    // which is the point here (a sanitizer's exit hook, for one, would first look for them).
    ::syscall(SYS_exit_group, 128 + sig);
  });
}

void QuitSignals::stopWatching() {
  if (!watcher_.joinable()) return;
  bump(stopFd_);
  watcher_.join();
}

}  // namespace nubo
