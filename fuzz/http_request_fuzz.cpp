// The bytes a local program sends to the panel's port, through the server's own parser, the
// router and the request guard, request after request as on one kept-alive connection. Beyond
// not crashing: every request the router lets through was checked again here from its header
// (an allowed Host, the token, an Origin of its own Host, no repeated Host or Origin, a body
// whose end is certain), the route matches the path and method, every refusal is a plain-text
// 400/403/404/405 (or 431 from the parser) that ends the connection, and the handlers of the
// routes admitted on their header never refuse what the router let through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "core/app.h"
#include "core/ascii.h"
#include "panel/request_parse.h"
#include "panel/router.h"
#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_worker.h"

namespace {

using nubo::fuzz::broken;
using nubo::fuzz::shown;

// A token and a secret the dictionary knows, so inputs can reach the guarded routes.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kSecret = "fedcba9876543210fedcba9876543210fedcba9876543210";
constexpr int kPort = 17321;

struct Agent {
  Agent()
      : app(settings()),
        worker(std::make_shared<nubo::DevicePort>()),
        printer(app, worker),
        cloud(app, nubo::cloudClient()),
        handler(nubo::PanelParts{app, printer, cloud}, kPort) {}

  static nubo::AppSettings settings() {
    nubo::AppSettings s;  // no configuration file: the record stays in memory
    s.uiToken = std::string(kToken);
    s.ipcSecret = std::string(kSecret);
    s.serverURL = "http://127.0.0.1:9";
    return s;
  }

  nubo::App app;
  nubo::PrinterWorker worker;
  nubo::PrintGate printer;
  nubo::CloudLink cloud;
  nubo::LocalHandler handler;
};

int count(const nubo::HttpRequest& r, std::string_view name) {
  int n = 0;
  for (const auto& [k, v] : r.headers) n += nubo::equalsIgnoringCase(k, name);
  return n;
}

bool allowedHost(const std::string& host) {
  return host == "127.0.0.1:17321" || host == "localhost:17321";
}

// What the router let through, checked again without its code.
void checkAdmitted(const nubo::Route& route, const nubo::HttpRequest& r, std::string_view input) {
  if (!route.matchesPath(r.path) || !route.allowsMethod(r.method)) {
    broken("a route that does not match the request", shown(input));
  }
  if (count(r, "Host") > 1 || count(r, "Origin") > 1) {
    broken("a request with repeated Host or Origin fields let through", shown(input));
  }
  if (count(r, "Transfer-Encoding") > 0 && !nubo::onlyChunked(nubo::transferCodings(r))) {
    broken("a coding other than chunked alone let through", shown(input));
  }
  const std::string host = r.header("Host");
  using enum nubo::Admission;
  switch (route.admission) {
    case Open:
      if (!r.path.starts_with("/assets/")) broken("an open route beside the assets", shown(input));
      break;
    case Host:
      if (!allowedHost(host)) broken("the page for a foreign Host", shown(input));
      break;
    case Guard: {
      const std::string origin = r.header("Origin");
      if (!allowedHost(host) || r.header("X-Nubo-Token") != kToken ||
          (!origin.empty() && origin != "http://" + host)) {
        broken("a guarded route reached without passing the guard", shown(input));
      }
      break;
    }
    case Stream:
      if (!allowedHost(host) || r.queryParam("t") != kToken) {
        broken("the event stream opened without its token", shown(input));
      }
      break;
    case HandOver:
      if (!allowedHost(host) || r.header("X-Nubo-IPC") != kSecret) {
        broken("the hand-over reached without its secret", shown(input));
      }
      break;
  }
}

void checkRefusal(const nubo::HttpResponse& reply, std::string_view input) {
  int s = reply.status;
  // 501: a body in a coding other than chunked alone, which the server does not decode.
  if (s != 400 && s != 403 && s != 404 && s != 405 && s != 431 && s != 501) {
    broken("a refusal with an unexpected status", std::to_string(s) + "\n" + shown(input));
  }
  if (reply.header("Content-Type") != "text/plain; charset=utf-8" || reply.body.empty() ||
      reply.body.back() != '\n') {
    broken("a refusal that is not the plain-text one", shown(input));
  }
}

// The handlers that need nothing beyond the agent's state: the page, the assets, the state, the
// stream's opening, the small routes and the hand-over (no browser to start here).
bool cheap(const nubo::Route& route) {
  return route.path != "/api/devices" &&
         (route.mode != nubo::RunMode::Blocking || route.path == "/internal/show");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Agent* agent = new Agent();  // one agent for every input, as the server has
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view rest = input;
  while (!rest.empty()) {
    nubo::ParsedRequest parsed = nubo::parseRequest(rest);
    if (parsed.outcome == nubo::ParsedRequest::Outcome::Incomplete) break;
    if (parsed.outcome == nubo::ParsedRequest::Outcome::Refused) {
      if (!parsed.refusal) broken("a malformed request without its refusal", shown(input));
      checkRefusal(*parsed.refusal, input);
      break;
    }
    const nubo::HttpRequest& r = parsed.request;
    if (r.path.empty() || r.path.find('?') != std::string::npos) {
      broken("a path that is empty or holds the query", shown(input));
    }
    auto match = agent->handler.match(r);
    if (match.reply) {
      checkRefusal(*match.reply, input);
      break;  // the server answers and closes
    }
    checkAdmitted(*match.route, r, input);
    if (!parsed.bodyComplete) break;
    if (parsed.consumed == 0 || parsed.consumed > rest.size()) {
      broken("a request that consumed no bytes or more than there were", shown(input));
    }
    if (cheap(*match.route)) {
      nubo::HttpResponse reply = agent->handler.run(*match.route, r);
      if (reply.status == 403) broken("a handler refused what its route admitted", shown(input));
    }
    if (!parsed.keepAlive) break;
    rest.remove_prefix(parsed.consumed);
  }
  return 0;
}
