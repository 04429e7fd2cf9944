// A real panel server on a free loopback port, with an agent of its own in a fresh data folder.
// Each test gets its own port, so the tests run in parallel.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app.h"
#include "core/random_hex.h"
#include "panel/loopback_listener.h"
#include "panel/panel_server.h"
#include "tests/support/agent_parts.h"
#include "tests/support/eventually.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace nubo::testing {

using test::eventually;

class PanelServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AppSettings settings = test::settingsIn(tmp_, "http://127.0.0.1:9");
    settings.uiToken = randomHex(24);
    settings.ipcSecret = randomHex(24);
    settings.durations.streamKeepAlive = std::chrono::milliseconds(150);
    settings.durations.headerReadLimit = std::chrono::milliseconds(1000);
    settings.durations.bodyReadLimit = std::chrono::milliseconds(1000);
    adjust(settings);
    agent_ = std::make_unique<test::AgentParts>(settings, Config{}, std::make_shared<DevicePort>(),
                                                deviceRoots());

    listenFd_ = listenOnLoopback(0, &port_);
    ASSERT_GE(listenFd_, 0);
    server_ = std::make_unique<PanelServer>(PanelParts{agent_->app, agent_->printer, agent_->cloud},
                                            listenFd_, port_);
    server_->start();
  }

  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::milliseconds(200));
    server_.reset();
    agent_.reset();
  }

  // Lets a test change the agent's settings before the server starts.
  virtual void adjust(AppSettings&) {}
  // Where the agent looks for USB printers: the system's own unless a test lays out its own.
  virtual DeviceRoots deviceRoots() { return {}; }

  App& app() const { return agent_->app; }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string tokenHeader() const { return "X-Nubo-Token: " + app().uiToken(); }

  // One request on a fresh connection.
  std::optional<RawReply> call(std::string_view method, std::string_view target,
                               const std::vector<std::string>& headers = {},
                               std::string_view body = {}) {
    Connection c(port_);
    if (!c.send(rawRequest(method, target, host(), headers, body))) return std::nullopt;
    return c.readReply(method == "HEAD");
  }
  // The same with the token.
  std::optional<RawReply> callGuarded(std::string_view method, std::string_view target,
                                      std::string_view body = {}) {
    return call(method, target, {tokenHeader()}, body);
  }

  size_t subscriberCount() { return app().subscriberCount(); }

  // Clients in the listening socket's queue that the server has not taken yet.
  std::size_t waitingToBeAccepted() const {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(listenFd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return SIZE_MAX;
    return info.tcpi_unacked;  // a listening socket's accept queue
  }

  test::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<test::AgentParts> agent_;
  int port_ = 0;
  int listenFd_ = -1;  // owned by the server
  std::unique_ptr<PanelServer> server_;
};

}  // namespace nubo::testing
