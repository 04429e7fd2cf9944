// The only translation unit that sees Asio and Beast: they cost half a minute of compile time,
// so every other file of the panel stays free of them.
#include "panel/panel_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <set>
#include <vector>

#include "core/log.h"
#include "panel/router.h"
#include "panel/state_stream.h"

namespace nubo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using error_code = boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Header block limit; browsers send a few hundred bytes.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Threads for the blocking handlers. The panel has one user; a few parallel actions are plenty.
constexpr std::size_t kBlockingThreads = 4;
// Bytes of a next, pipelined request kept while a handler runs; past this the connection is not
// watched for a hang-up any more until the reply is written.
constexpr std::size_t kPipelineKeep = 64 * 1024;

// A request body that keeps its first kMaxBodyBytes + 1 bytes and counts the rest away, so a
// huge body costs no memory and still leaves the connection in step for the next request.
struct CappedBody {
  struct value_type {
    std::string data;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        std::size_t room = kMaxBodyBytes + 1 - std::min(body_.data.size(), kMaxBodyBytes + 1);
        std::size_t keep = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
        total += b.size();
      }
      return total;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<CappedBody>;

HttpRequest toRequest(Request&& msg) {
  HttpRequest r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers.reserve(8);
  for (const auto& field : msg) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = std::move(msg.body().data);
  r.bodyTruncated = msg.body().truncated;
  return r;
}

HttpResponse runHandler(const LocalHandler& handler, const Route& route,
                        const HttpRequest& request) {
  try {
    return handler.run(route, request);
  } catch (const std::exception& e) {
    logf("petición %s %s: %v", request.method, request.path, std::string(e.what()));
    return plainRefusal(500, "error interno");
  }
}

template <class Body>
void copyHeaders(http::response<Body>& res, const HttpResponse& r) {
  for (const auto& [name, value] : r.headers) res.set(name, value);
}

// What one connection is doing, as the shutdown sees it. Lives on the connection's coroutine
// frame; only the I/O thread touches it.
struct Session {
  explicit Session(tcp::socket socket) : stream(std::move(socket)) {}

  beast::tcp_stream stream;
  bool idle = true;                    // waiting for a request to begin
  bool streaming = false;              // an open event stream: the shutdown closes it at once
  bool closed = false;                 // closed by the shutdown
  asio::steady_timer* wait = nullptr;  // a wait besides the socket, to end on close

  void forceClose() {
    closed = true;
    stream.close();
    if (wait) wait->cancel();
  }
};

// A handler running on a thread of its own, and the connection waiting for it.
struct Pending {
  explicit Pending(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;  // cancelled when the handler is done
  bool done = false;
  HttpResponse response;
  Session* session = nullptr;  // null once the connection stopped waiting
};

// An open event stream: the wake-up timer (keep-alive ticks and change signals) and the read
// kept pending on the socket so a closed tab is noticed at once.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool gone = false;
  bool reading = false;
  std::array<char, 512> scratch;
  Session* session = nullptr;
};

void watchStream(const std::shared_ptr<StreamState>& st) {
  st->reading = true;
  st->session->stream.socket().async_read_some(
      asio::buffer(st->scratch), [st](const error_code& ec, std::size_t) {
        st->reading = false;
        if (!ec && !st->gone && st->session) {
          watchStream(st);  // the client sent something; nothing to do with it
          return;
        }
        st->gone = true;
        st->timer.cancel();
        // A write stuck on a client that stopped reading ends with it.
        if (st->session) {
          error_code ignored;
          st->session->stream.socket().cancel(ignored);
        }
      });
}

}  // namespace

struct PanelServer::Core : std::enable_shared_from_this<PanelServer::Core> {
  Core(PanelParts parts, int listenFd, int port)
      : app(parts.app),
        handler(parts, port),
        acceptor(io),
        acceptBackoff(io),
        drained(io, asio::steady_timer::time_point::max()) {
    ::fcntl(listenFd, F_SETFD, FD_CLOEXEC);
    error_code ec;
    acceptor.assign(tcp::v4(), listenFd, ec);
    if (ec) {
      logf("web local: %v", ec.message());
      ::close(listenFd);
      return;
    }
    acceptor.non_blocking(true, ec);
    if (ec) logf("web local: %v", ec.message());
  }

  // Declared first so it is destroyed last: every I/O object below belongs to it.
  asio::io_context io{1};
  App& app;
  LocalHandler handler;
  tcp::acceptor acceptor;
  asio::steady_timer acceptBackoff;
  asio::steady_timer drained;   // cancelled when the last connection ends during shutdown
  std::set<Session*> sessions;  // I/O thread only
  bool shuttingDown = false;    // I/O thread only
  // The parent of every request's context: the shutdown cancels it, so a blocking handler
  // stops waiting for the printer or the service.
  const Context life = Context::background().withCancel();
  // Runs the blocking handlers; joined by the shutdown. A handler waits only under its
  // request's context, so a hung printer or service holds a thread only until the client
  // leaves or the server stops.
  asio::thread_pool blocking{kBlockingThreads};

  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<bool> writeResponse(Session& s, HttpResponse r, unsigned version, bool head,
                                bool keepAlive);
  awaitable<bool> runBlocking(Session& s, beast::flat_buffer& buffer, const Route& route,
                              std::shared_ptr<HttpRequest> request, HttpResponse& out,
                              bool& hungUp);
  awaitable<void> runStream(Session& s, const HttpResponse& opening, unsigned version);
  awaitable<void> shutdownSequence(std::chrono::milliseconds limit);
};

namespace {

// Keeps Core::sessions in step with the connections' lifetimes.
class Registration {
 public:
  Registration(PanelServer::Core& core, Session& s) : core_(core), s_(s) {
    core_.sessions.insert(&s_);
  }
  ~Registration() {
    core_.sessions.erase(&s_);
    if (core_.shuttingDown && core_.sessions.empty()) core_.drained.cancel();
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  PanelServer::Core& core_;
  Session& s_;
};

bool isTemporaryAcceptError(int e) {
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

}  // namespace

awaitable<void> PanelServer::Core::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) {
      if (!shuttingDown) logf("web local: %v", ec.message());
      co_return;
    }
    // accept4 rather than Asio's accept: the descriptor must be close-on-exec from the start,
    // since another thread may be starting the browser at this very moment.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      if (isTemporaryAcceptError(e)) {
        // Out of descriptors or memory: wait for connections to close instead of spinning.
        acceptBackoff.expires_after(backoff);
        co_await acceptBackoff.async_wait(kTuple);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (shuttingDown) co_return;
        continue;
      }
      if (!shuttingDown) logf("web local: %v", errnoText(e));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    // Events and small replies go out at once rather than waiting for the previous ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp::socket socket(io);
    error_code aec;
    socket.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    asio::co_spawn(io, serve(std::move(socket)), [](std::exception_ptr e) {
      // A connection that fails in an unforeseen way is closed with its frame; the server
      // carries on with the others.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logf("web local: %v", std::string(ex.what()));
      }
    });
  }
}

awaitable<void> PanelServer::Core::serve(tcp::socket socket) {
  Session s(std::move(socket));
  Registration registration(*this, s);
  beast::flat_buffer buffer;
  for (;;) {
    s.idle = true;
    if (shuttingDown || s.closed) break;
    http::request_parser<CappedBody> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // CappedBody keeps only the head of a long body

    s.stream.expires_after(app.durations().headerReadLimit);
    auto [ec, n] = co_await http::async_read_header(s.stream, buffer, parser, kTuple);
    if (ec) {
      // A malformed header gets an answer; a client that hung up, went silent or was closed by
      // the shutdown gets none.
      bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                       ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed && !s.closed) {
        HttpResponse bad = ec == http::error::header_limit
                               ? plainRefusal(431, "cabecera demasiado grande")
                               : plainRefusal(400, "petición no válida");
        s.stream.expires_after(app.durations().headerReadLimit);
        co_await writeResponse(s, std::move(bad), 11, false, false);
      }
      break;
    }
    s.idle = false;
    s.stream.expires_never();

    const auto& header = parser.get();
    unsigned version = header.version();
    if (!parser.is_done()) {
      if (beast::iequals(header[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(s.stream, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      auto [bec, bn] = co_await http::async_read(s.stream, buffer, parser, kTuple);
      if (bec) break;
    }
    bool keepAlive = parser.get().keep_alive();
    auto request = std::make_shared<HttpRequest>(toRequest(parser.release()));
    request->ctx = life.withCancel();
    bool head = request->method == "HEAD";

    auto match = handler.match(*request);
    HttpResponse response;
    if (match.reply) {
      response = std::move(*match.reply);
    } else if (match.route->mode == RunMode::Inline) {
      response = runHandler(handler, *match.route, *request);
    } else if (match.route->mode == RunMode::Blocking) {
      bool hungUp = false;
      if (!co_await runBlocking(s, buffer, *match.route, request, response, hungUp)) break;
      // A client that only shut down its sending side still gets its answer.
      if (hungUp) keepAlive = false;
    } else {
      response = runHandler(handler, *match.route, *request);
      if (response.status == 200 && !head) {
        // A stream may stay open for hours: drop what only the request needed.
        request.reset();
        buffer.clear();
        buffer.shrink_to_fit();
        co_await runStream(s, response, version);
        break;
      }
    }
    if (shuttingDown || s.closed) keepAlive = false;
    if (!co_await writeResponse(s, std::move(response), version, head, keepAlive)) break;
    if (!keepAlive) break;
  }
  error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s.stream.close();
}

awaitable<bool> PanelServer::Core::writeResponse(Session& s, HttpResponse r, unsigned version,
                                                 bool head, bool keepAlive) {
  bool noBody = r.status == 204 || r.status == 304;
  if (head) {
    http::response<http::empty_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(r.status));
    copyHeaders(res, r);
    res.keep_alive(keepAlive);
    if (!noBody) res.content_length(r.body.size());
    auto [ec, n] = co_await http::async_write(s.stream, res, kTuple);
    co_return !ec;
  }
  http::response<http::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  copyHeaders(res, r);
  res.keep_alive(keepAlive);
  if (!noBody) {
    res.body() = std::move(r.body);
    res.prepare_payload();
  }
  auto [ec, n] = co_await http::async_write(s.stream, res, kTuple);
  co_return !ec;
}

// Runs the handler on a thread of its own while this connection keeps a read pending, so a
// client that hangs up cancels the request's context (a pairing attempt then stops waiting for
// the service). False when the connection was closed under it by the shutdown.
awaitable<bool> PanelServer::Core::runBlocking(Session& s, beast::flat_buffer& buffer,
                                               const Route& route,
                                               std::shared_ptr<HttpRequest> request,
                                               HttpResponse& out, bool& hungUp) {
  // The request's context is a child of the server's, so cancelling it touches nothing else.
  auto pending = std::make_shared<Pending>(io.get_executor());
  pending->session = &s;
  s.wait = &pending->timer;
  struct Detach {
    Session& s;
    Pending& p;
    ~Detach() {
      s.wait = nullptr;
      p.session = nullptr;
    }
  } detach{s, *pending};

  // The task holds the server's core so the I/O objects it posts to outlive it.
  asio::post(blocking, [core = shared_from_this(), pending, request, &route] {
    HttpResponse r = runHandler(core->handler, route, *request);
    asio::post(core->io, [pending, r = std::move(r)]() mutable {
      pending->response = std::move(r);
      pending->done = true;
      pending->timer.cancel();
      if (pending->session) {
        error_code ignored;
        pending->session->stream.socket().cancel(ignored);  // ends the watching read
      }
    });
  });

  while (!pending->done && !s.closed) {
    if (hungUp || buffer.size() >= kPipelineKeep) {
      co_await pending->timer.async_wait(kTuple);
      continue;
    }
    auto [ec, n] = co_await s.stream.async_read_some(buffer.prepare(4096), kTuple);
    if (!ec) {
      buffer.commit(n);
      continue;
    }
    if (pending->done || s.closed) break;
    hungUp = true;
    request->ctx.cancel();
  }
  if (s.closed) co_return false;
  out = std::move(pending->response);
  co_return true;
}

awaitable<void> PanelServer::Core::runStream(Session& s, const HttpResponse& opening,
                                             unsigned version) {
  // No length: the stream's body ends when the connection does.
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(opening.status));
  copyHeaders(res, opening);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> serializer(res);
  if (auto [ec, n] = co_await http::async_write_header(s.stream, serializer, kTuple); ec) {
    co_return;
  }

  auto st = std::make_shared<StreamState>(io.get_executor());
  st->session = &s;
  s.streaming = true;
  s.wait = &st->timer;
  auto channel = app.subscribe();
  // changed() runs on any thread and must never block or touch the socket: it only posts a
  // wake-up to this thread. A wake-up that finds the stream busy writing is not lost, because
  // the loop looks at the channel before every wait.
  channel->setListener([weak = std::weak_ptr<StreamState>(st), ex = io.get_executor()] {
    asio::post(ex, [weak] {
      if (auto st = weak.lock()) st->timer.cancel();
    });
  });
  watchStream(st);

  auto send = [&](std::string text) -> awaitable<void> {
    // A failed write is not the end: the pending read tells when the client has gone.
    co_await asio::async_write(s.stream.socket(), asio::buffer(text), kTuple);
  };

  co_await send(streamEvent(app.stateJSON()));
  const auto period = app.durations().streamKeepAlive;
  auto nextTick = std::chrono::steady_clock::now() + period;
  while (!st->gone && !s.closed) {
    if (channel->tryTake()) {
      co_await send(streamEvent(app.stateJSON()));
      continue;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      co_await send(std::string(kKeepAliveComment));
      nextTick += period;
      if (nextTick <= now) nextTick = now + period;
      continue;
    }
    st->timer.expires_at(nextTick);
    co_await st->timer.async_wait(kTuple);
  }

  // Timer first, subscription second.
  st->timer.cancel();
  app.unsubscribe(channel);
  channel->setListener(nullptr);
  if (st->reading) {
    error_code ignored;
    s.stream.socket().cancel(ignored);
    while (st->reading) {
      st->timer.expires_at(asio::steady_timer::time_point::max());
      co_await st->timer.async_wait(kTuple);
    }
  }
  st->session = nullptr;
  s.wait = nullptr;
}

awaitable<void> PanelServer::Core::shutdownSequence(std::chrono::milliseconds limit) {
  shuttingDown = true;
  life.cancel();
  error_code ignored;
  acceptor.close(ignored);
  acceptBackoff.cancel();
  for (Session* s : std::vector<Session*>(sessions.begin(), sessions.end())) {
    // An event stream never finishes by itself, and the page reconnects to the next agent.
    if (s->idle || s->streaming) s->forceClose();
  }
  if (!sessions.empty()) {
    drained.expires_after(limit);
    co_await drained.async_wait(kTuple);
  }
  for (Session* s : std::vector<Session*>(sessions.begin(), sessions.end())) s->forceClose();
}

PanelServer::PanelServer(PanelParts parts, int listenFd, int port)
    : app_(parts.app), core_(std::make_shared<Core>(parts, listenFd, port)) {}

PanelServer::~PanelServer() {
  shutdown(app_.durations().shutdownLimit);
}

void PanelServer::start() {
  if (thread_.joinable()) return;
  asio::co_spawn(core_->io, core_->acceptLoop(), asio::detached);
  thread_ = std::thread([core = core_] {
    try {
      core->io.run();
    } catch (const std::exception& e) {
      logf("web local: %v", std::string(e.what()));
    }
  });
}

void PanelServer::shutdown(std::chrono::milliseconds limit) {
  std::lock_guard lock(shutdownMu_);
  if (!thread_.joinable()) {
    // Never started, or already stopped: only the pool may still need its join.
    core_->life.cancel();
    core_->blocking.join();
    return;
  }
  asio::co_spawn(core_->io, core_->shutdownSequence(limit), asio::detached);
  thread_.join();
  // The shutdown cancelled every request's context, so the handlers still running return
  // promptly; their answers go nowhere.
  core_->blocking.join();
}

}  // namespace nubo
