// Common set-up of the printer tests and of the panel's printer routes: the agent's printer side
// over a fresh folder and a fake USB tree, and small helpers for targets, requests and replies.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>

#include "core/app.h"
#include "printer/print_gate.h"
#include "tests/support/fake_usb_tree.h"
#include "tests/support/printer_parts.h"
#include "tests/support/temp_dir.h"

namespace nubo {

// For failure messages.
inline void PrintTo(const PrinterStatus& s, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(s.Name) << ", " << ::testing::PrintToString(s.Kind) << ", "
      << (s.OK ? "ok" : "not ok") << ", " << ::testing::PrintToString(s.Detail);
  if (!s.Proof.empty()) *os << ", " << ::testing::PrintToString(s.Proof);
  *os << "}";
}

class PrinterFixture : public ::testing::Test {
 protected:
  std::string inDir(const std::string& name) const { return tmp_.file(name); }

  void choosePrinter(const std::string& target) { parts_.choosePrinter(target); }

  static std::string readAll(const std::string& path) { return test::readWholeFile(path); }

  // Makes a FIFO and opens its reading end (blocking reads) without waiting for a writer.
  int fifoReader(const std::string& path) {
    if (::mkfifo(path.c_str(), 0644) != 0) return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::fcntl(fd, F_SETFL, 0);
    return fd;
  }

  // A FIFO that no writer has opened yet reads as ended; this waits (at most 10 s) for the first
  // bytes instead.
  static bool waitForBytes(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10'000) == 1 && (p.revents & POLLIN) != 0;
  }

  std::vector<JobLog> recent() { return app.recent(); }

  // Declared in the order they are made.
  test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  // The USB printers the printer gate sees: none until a test plugs one in.
  test::FakeUsbTree usb_{tmp_.file("usb-tree")};
  test::PrinterParts parts_{test::settingsIn(tmp_), Config{}, std::make_shared<DevicePort>(),
                            usb_.roots()};
  App& app = parts_.app;
  PrintGate& printer = parts_.printer;
};

}  // namespace nubo
