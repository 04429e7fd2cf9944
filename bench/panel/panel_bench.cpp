// Load driver for the panel server.
//
//   panel_bench serve
//     Serves the panel on a free loopback port with a throw-away data folder and prints
//     "port=P token=T" on its first line. Each line "changed" on standard input calls
//     App::changed(). Runs until SIGINT or SIGTERM.
//   panel_bench lookup [N]
//     Times N look-ups of a loopback connection's owner, the cost the server adds to each
//     connection it accepts.
//   panel_bench streams N [ROUNDS]
//     Starts "serve" as a child, opens N event streams to it, and reports the child's extra
//     resident memory and, over ROUNDS rounds, the time from one changed() to the last stream
//     receiving its new snapshot; then closes every stream and follows the child's resident
//     memory for five seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "core/app.h"
#include "core/random_hex.h"
#include "panel/loopback_listener.h"
#include "panel/panel_server.h"
#include "panel/peer_owner.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  int fd = nubo::listenOnLoopback(0, &port);
  if (fd < 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int serve() {
  // Signals are taken by sigwait below, in every thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  char dirTemplate[] = "/tmp/panel-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) return 1;
  std::string dir = dirTemplate;

  nubo::AppSettings settings;
  settings.cfgPath = dir + "/config.json";
  settings.uiToken = nubo::randomHex(24);
  settings.ipcSecret = nubo::randomHex(24);
  settings.serverURL = "https://velanu.example";
  nubo::App app(settings);
  nubo::PrinterWorker worker(std::make_shared<nubo::DevicePort>());
  nubo::PrintGate printer(app, worker);
  nubo::CloudLink cloud(app, nubo::cloudClient());
  int port = 0;
  int fd = listenLoopback(port);
  nubo::PanelServer server(nubo::PanelParts{app, printer, cloud}, fd, port);
  server.start();
  std::printf("port=%d token=%s\n", port, app.uiToken().c_str());
  std::fflush(stdout);

  std::thread input([&app] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "changed") app.changed();
    }
  });
  input.detach();
  int sig = 0;
  sigwait(&stopSignals, &sig);
  server.shutdown(std::chrono::milliseconds(200));
  std::filesystem::remove_all(dir);
  std::_Exit(0);  // the input thread may still sit in a read
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

struct Stream {
  int fd = -1;
  std::string pending;
  int events = 0;  // complete "data: " events received
};

// Reads what is there; counts complete snapshot events. False when the stream ended.
bool drain(Stream& s) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    s.pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = s.pending.find("\n\n")) != std::string::npos) {
      if (s.pending.compare(0, 6, "data: ") == 0) ++s.events;
      s.pending.erase(0, end + 2);
    }
  }
}

int streams(int count, int rounds) {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::execl("/proc/self/exe", "panel_bench", "serve", nullptr);
    std::_Exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FILE* childOut = ::fdopen(fromChild[0], "r");
  int port = 0;
  char token[64] = {};
  if (std::fscanf(childOut, "port=%d token=%63s", &port, token) != 2) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long before = residentKiB(child);

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Stream> all(static_cast<std::size_t>(count));
  std::string request = "GET /api/events?t=" + std::string(token) +
                        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (std::size_t i = 0; i < all.size(); ++i) {
    Stream& s = all[i];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      std::perror("connect");
      return 1;
    }
    if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 1;
    // The reply's header block comes first; drop it so only events remain.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(s.fd, &c, 1, 0) == 1) head += c;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }

  // Waits until every stream has at least `want` events; returns the moment the last one did.
  auto waitAll = [&](int want) -> Clock::time_point {
    Clock::time_point last = Clock::now();
    std::size_t done = 0;
    for (auto& s : all) done += s.events >= want;
    std::vector<epoll_event> ready(256);
    while (done < all.size()) {
      int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 5000);
      if (n <= 0) {
        std::fprintf(stderr, "streams stalled: %zu of %zu\n", done, all.size());
        std::exit(1);
      }
      for (int k = 0; k < n; ++k) {
        Stream& s = all[ready[k].data.u64];
        bool had = s.events >= want;
        if (!drain(s)) {
          std::fprintf(stderr, "a stream ended\n");
          std::exit(1);
        }
        if (!had && s.events >= want) {
          ++done;
          last = Clock::now();
        }
      }
    }
    return last;
  };

  waitAll(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = residentKiB(child);
  std::printf(
      "%d open streams: server resident memory %ld KiB -> %ld KiB, +%ld KiB (%.1f KiB a stream)\n",
      count, before, after, after - before, static_cast<double>(after - before) / count);

  std::vector<double> micros;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    if (::write(toChild[1], "changed\n", 8) != 8) return 1;
    auto last = waitAll(r + 2);
    micros.push_back(std::chrono::duration<double, std::micro>(last - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(micros.begin(), micros.end());
  std::printf(
      "changed() to the last of %d streams receiving its snapshot, %d rounds: "
      "min %.1f ms, median %.1f ms, max %.1f ms\n",
      count, rounds, micros.front() / 1000, micros[micros.size() / 2] / 1000, micros.back() / 1000);

  // The burst ends: every stream closes at once. The server should give the memory back
  // within seconds rather than keep the peak.
  for (auto& s : all) ::close(s.fd);
  auto closed = Clock::now();
  long peak = residentKiB(child);
  double backAfter = -1;
  long now = peak;
  while (Clock::now() - closed < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = residentKiB(child);
    if (backAfter < 0 && now <= before + 1024) {
      backAfter = std::chrono::duration<double>(Clock::now() - closed).count();
    }
  }
  std::printf("after closing the %d streams: %ld KiB, %ld KiB 5 s later (+%ld KiB over rest); ",
              count, peak, now, now - before);
  if (backAfter >= 0) {
    std::printf("within 1 MiB of rest after %.2f s\n", backAfter);
  } else {
    std::printf("not back within 1 MiB of rest\n");
  }

  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}

// The look-up of a connection's owner that the server makes once per connection, timed alone.
int lookup(int count) {
  int port = 0;
  int listener = listenLoopback(port);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  nubo::PeerOwners owners;
  auto start = Clock::now();
  int found = 0;
  for (int i = 0; i < count; ++i) found += owners.ownerOfPeer(served).has_value();
  double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  std::printf("owner of a connection's peer: %.2f us a look-up (%d of %d found)\n", micros, found,
              count);
  return found == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return serve();
  if (mode == "lookup") return lookup(argc > 2 ? std::atoi(argv[2]) : 100000);
  if (mode == "streams" && argc > 2) {
    return streams(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 20);
  }
  std::fprintf(stderr,
               "usage: panel_bench serve | panel_bench streams N [ROUNDS] | panel_bench lookup "
               "[N]\n");
  return 2;
}
