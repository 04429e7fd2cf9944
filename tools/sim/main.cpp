// velanu-sim: a stand-in for the Velanu cloud service, for tests and for trying the agent
// without an account. Plain HTTP on 127.0.0.1 only.
//
//   build/tools/sim/velanu-sim --port 8099            (--port 0 picks a free port)
//   build/velanu-nubo --server http://127.0.0.1:8099
//   then pair in the panel with the code 123456, and queue a ticket:
//   curl -d '{"id":"j1","kind":"ticket","payload":"SG9sYQo="}' http://127.0.0.1:8099/_sim/jobs
//
// Flags: --port P, --poll-wait-ms N (longest hold of a job poll, default 15000), --verbose (one
// line per request on standard error), --resend (start in resend mode, below), --resend-last N
// (resend mode sends again only the N jobs handed out most recently, so that a long run does not
// answer every poll with its whole history; 0, the default, sends them all). The first line on
// standard output is "velanu-sim escuchando en http://127.0.0.1:PORT".
//
// The service's endpoints live under /api/pos-agent/ (pair, jobs?wait=N, jobs/ID/result,
// status, drawer-log, drawer-pin); all but pair want "Authorization: Bearer <token>" with a
// token handed out by pair. Control endpoints (JSON bodies):
//   POST /_sim/pair-code  {"code":"123456","org":"...","agent":"...","agent_id":"a1",
//                          "drawer_pin":0 (optional),"token":"tok" (optional)}
//                         The code that pairs (123456 at start); any other gets 400.
//   POST /_sim/jobs       {"id","kind","payload"} or {"jobs":[...]}: queued for the next poll;
//                         a held poll answers at once.
//   POST /_sim/resend     {"on":true}: resend mode, a service that never learns what was
//                         printed. Every poll answer carries again each job handed out before
//                         (first the old ones, in the order first sent, then the new ones); a
//                         poll with no new job is still held as usual, then answers the old ones.
//                         {"on":false} (the default) hands out each queued job once. Jobs
//                         handed out before resend mode was turned on are sent again too.
//   POST /_sim/poll-drawer-pin {"pin":1} ({"pin":null}: left out of poll answers)
//   GET  /_sim/requests   every request but the control ones, oldest first:
//                         [{"method","path","headers":{lower-case name: value},"body","conn",
//                           "at_us"}]
//                         at_us: when it arrived, in microseconds of the machine's monotonic
//                         clock (CLOCK_MONOTONIC, what std::chrono::steady_clock reads).
//                         ?path=P lists only those whose path (with its query) starts with P;
//                         ?count=N holds the answer until there are at least N of them, or
//                         wait_ms (default 10000) has passed: a test waits for a request there
//                         instead of asking again and again.
//   POST /_sim/clear-requests
//   GET  /_sim/results    {"job id":[{"ok":...,"error":...}, ...]}
//   GET  /_sim/state      current token, queued jobs, status reports, drawer logs, drawer pins
//   POST /_sim/fault      {"path":"/api/pos-agent/jobs" (prefix, query not included),
//                          "mode":"status"|"drop"|"slow"|"hold"|"oversize"|"drip"|"redirect"|
//                                 "cut",
//                          "status":502,"body":"...","content_type":"text/html",
//                          "count":1 (-1: until reset),"delay_ms":0}
//                         status: that status and body; drop: close without answering;
//                         slow: wait delay_ms (default 20000) then answer normally; hold: wait
//                         for the next POST /_sim/release (or at most delay_ms, default 60000)
//                         then answer normally, so a test decides what happens while a request
//                         is on its way without guessing how long that takes; oversize: a
//                         200 with a body past 8 MiB; drip: the answer (or the given status and
//                         body) one byte every delay_ms (default 100); redirect: 302 to the same
//                         URL (with count -1 a loop); cut: headers promising more body than sent.
//                         delay_ms also delays the other modes. A client may send a request
//                         again when a connection it reused closes without a word (libcurl does,
//                         once): give drop a count of 2 to be sure the request fails.
//   POST /_sim/reset      forget the faults
//   POST /_sim/release    let every request held by a hold fault go on
//   POST /_sim/revoke     the current token now gets 401
#include <fcntl.h>
#include <poll.h>
#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/ascii.h"
#include "tools/sim/sim_service.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace nubo::sim {
namespace {

void closeOnExec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

bool peerStillThere(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return !(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// One connection: requests one after another until the client closes or a fault ends it.
void serve(tcp::socket socket, int conn, SimService& service, bool verbose) {
  closeOnExec(socket.native_handle());
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    const auto& in = parser.get();

    SimRequest request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    request.body = in.body();
    request.conn = conn;
    for (const auto& field : in) {
      std::string name = asciiLower(std::string(field.name_string()));
      bool seen = false;
      for (auto& [k, v] : request.headers) {
        if (k == name) {
          v += ", " + std::string(field.value());
          seen = true;
        }
      }
      if (!seen) request.headers.emplace_back(name, std::string(field.value()));
    }
    if (verbose) {
      std::fprintf(stderr, "velanu-sim: %s %s\n", request.method.c_str(), request.target.c_str());
    }

    int fd = socket.native_handle();
    SimAnswer answer = service.handle(request, [fd] { return peerStillThere(fd); });
    if (answer.kind == SimAnswer::Kind::Drop) return;

    http::response<http::string_body> out{static_cast<http::status>(answer.status), in.version()};
    out.keep_alive(in.keep_alive() && answer.kind != SimAnswer::Kind::Cut);
    if (!answer.body.empty()) out.set(http::field::content_type, answer.contentType);
    for (const auto& [k, v] : answer.headers) out.set(k, v);
    out.body() = answer.body;
    out.prepare_payload();

    if (answer.kind == SimAnswer::Kind::Reply) {
      http::write(socket, out, ec);
      if (ec || !out.keep_alive()) return;
      continue;
    }
    if (answer.kind == SimAnswer::Kind::Cut) out.content_length(answer.body.size() + 1000);
    http::response_serializer<http::string_body> head{out};
    http::write_header(socket, head, ec);
    if (ec) return;
    if (answer.kind == SimAnswer::Kind::Cut) {
      asio::write(socket, asio::buffer(answer.body), ec);
      return;
    }
    for (char c : answer.body) {
      std::this_thread::sleep_for(answer.interval);
      asio::write(socket, asio::buffer(&c, 1), ec);
      if (ec) return;
    }
    if (!out.keep_alive()) return;
  }
}

int run(int argc, char** argv) {
  int port = -1;
  long pollWaitMs = 15000;
  bool verbose = false;
  bool resend = false;
  long resendLast = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if ((arg == "--port" || arg == "--poll-wait-ms" || arg == "--resend-last") &&
               i + 1 < argc) {
      value = argv[++i];
    }
    if (arg == "--port") {
      port = std::atoi(value.c_str());
    } else if (arg == "--poll-wait-ms") {
      pollWaitMs = std::atol(value.c_str());
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--resend") {
      resend = true;
    } else if (arg == "--resend-last") {
      resendLast = std::atol(value.c_str());
    } else {
      std::fprintf(stderr, "velanu-sim: argumento desconocido %s\n", argv[i]);
      return 2;
    }
  }
  if (port < 0 || port > 65535 || resendLast < 0) {
    std::fprintf(stderr,
                 "uso: velanu-sim --port P [--poll-wait-ms N] [--verbose] [--resend] "
                 "[--resend-last N]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), ec);
  if (!ec) closeOnExec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "velanu-sim: escuchar en 127.0.0.1:%d: %s\n", port, ec.message().c_str());
    return 1;
  }
  std::printf("velanu-sim escuchando en http://127.0.0.1:%d\n", acceptor.local_endpoint().port());
  std::fflush(stdout);

  SimService service{std::chrono::milliseconds(pollWaitMs), resend,
                     static_cast<std::size_t>(resendLast)};
  int conn = 0;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) {
      // Out of descriptors, say: give the open connections a moment to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::thread(serve, std::move(socket), ++conn, std::ref(service), verbose).detach();
  }
}

}  // namespace
}  // namespace nubo::sim

int main(int argc, char** argv) {
  return nubo::sim::run(argc, argv);
}
