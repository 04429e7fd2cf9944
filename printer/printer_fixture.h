// Common set-up of the printer tests: an App whose configuration lives in a fresh folder, and
// small helpers for targets, requests and replies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/app.h"
#include "panel/http_message.h"

namespace nubo {

class PrinterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "nubo-printer-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    app.cfgPath = inDir("config.json");
    app.conn = kConnUnpaired;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string inDir(const std::string& name) const { return dir_ + "/" + name; }

  void choosePrinter(const std::string& target) {
    std::lock_guard lock(app.mu);
    app.cfg.Printer = target;
  }

  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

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

  static HttpRequest post(const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = "POST";
    r.target = r.path = path;
    r.body = body;
    return r;
  }

  static boost::json::value bodyOf(const HttpResponse& r) { return boost::json::parse(r.body); }

  std::vector<JobLog> recent() {
    std::lock_guard lock(app.mu);
    return app.recent;
  }

  App app;
  std::string dir_;
};

}  // namespace nubo
