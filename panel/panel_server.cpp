// With the request parser (request_parser.h), the only code that sees Asio and Beast: they cost
// half a minute of compile time, so every other file of the panel stays free of them.
#include "panel/panel_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <exception>
#include <optional>
#include <vector>

#include "core/log.h"
#include "panel/connection_book.h"
#include "panel/page_route.h"
#include "panel/peer_owner.h"
#include "panel/request_parser.h"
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

// Threads for the blocking handlers. The panel has one user; a few parallel actions are plenty.
constexpr std::size_t kBlockingThreads = 4;
// Bytes of a next, pipelined request kept while a handler runs; past this the connection is not
// watched for a hang-up any more until the reply is written.
constexpr std::size_t kPipelineKeep = 64 * 1024;
// After a refusal the connection is drained before it is closed: closing with unread bytes
// resets it, and a reset can destroy the answer before the client has read it. Bounded, since
// the client may go on sending for ever.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerBytes = 256 * 1024;
// The allocator keeps the memory of a burst of connections unless told to give it back: once
// this many fewer connections are open than at the peak, it is told so after a pause, so that a
// burst that is still closing is trimmed once.
constexpr std::size_t kTrimDrop = 64;
constexpr auto kTrimDelay = std::chrono::milliseconds(1000);

// The completion of every coroutine the server starts: one that ends by an exception leaves its
// line in the log instead of vanishing, and the server carries on with the others.
struct LogIfFailed {
  void operator()(std::exception_ptr e) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logf("web local: %v", std::string(ex.what()));
    }
  }
};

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

// One connection: its stream, and what it is doing as the shutdown and the connection book see
// it. Lives on the connection's coroutine frame; only the I/O thread touches it.
struct Session : ConnectionState {
  Session(tcp::socket socket, std::uint64_t order)
      : ConnectionState(order), stream(std::move(socket)) {}

  beast::tcp_stream stream;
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
        drained(io, asio::steady_timer::time_point::max()),
        trimTimer(io),
        book(ConnectionBook::capForThisProcess()) {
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
    if (!owners.works(listenFd)) {
      logf("web local: el sistema no dice de qué usuario es cada conexión; el panel no atenderá");
    }
  }

  // Declared first so it is destroyed last: every I/O object below belongs to it.
  asio::io_context io{1};
  App& app;
  LocalHandler handler;
  tcp::acceptor acceptor;
  asio::steady_timer acceptBackoff;
  asio::steady_timer drained;  // cancelled when the last connection ends during shutdown
  asio::steady_timer trimTimer;
  // Everything below is touched by the I/O thread only.
  std::uint64_t nextOrder = 0;
  // Every session whose coroutine has not ended, the cap and the spare descriptor.
  ConnectionBook book;
  PeerOwners owners;
  const uid_t ownUser = ::geteuid();
  std::size_t reactorBlocks = 0;  // blocks in the reactor's pool, at least
  std::size_t peak = 0;           // most sessions at once since the last trim
  bool trimArmed = false;
  bool shuttingDown = false;
  // The parent of every request's context: the shutdown cancels it, so a blocking handler
  // stops waiting for the printer or the service.
  const Context life = Context::background().withCancel();
  // Runs the blocking handlers; joined by the shutdown. A handler waits only under its
  // request's context, so a hung printer or service holds a thread only until the client
  // leaves or the server stops.
  asio::thread_pool blocking{kBlockingThreads};

  void reserveReactorBlocks();
  bool evictOne();
  bool peerAllowed(int fd);
  void sessionEnded();

  awaitable<void> acceptLoop();
  awaitable<void> serve(tcp::socket socket);
  awaitable<void> converse(Session& s);
  awaitable<void> refuse(Session& s, HttpResponse r, unsigned version, bool head);
  awaitable<bool> writeResponse(Session& s, HttpResponse r, unsigned version, bool head,
                                bool keepAlive);
  awaitable<bool> runBlocking(Session& s, beast::flat_buffer& buffer, const Route& route,
                              std::shared_ptr<HttpRequest> request, HttpResponse& out,
                              bool& hungUp);
  awaitable<void> runStream(Session& s, const HttpResponse& opening, unsigned version);
  awaitable<void> shutdownSequence(std::chrono::milliseconds limit);
};

namespace {

// Keeps the connection book in step with the connections' lifetimes.
class Registration {
 public:
  Registration(PanelServer::Core& core, Session& s) : core_(core), s_(s) {
    core_.book.add(s_);
    core_.peak = std::max(core_.peak, core_.book.size());
  }
  ~Registration() {
    core_.book.remove(s_);
    core_.sessionEnded();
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

// The reactor keeps a small block for each registered socket in a pool that only grows, and
// would allocate each one between the connections' own memory: after a burst, every such block
// left in the middle of freed memory would keep a page of it from going back to the system.
// The pool is grown ahead instead, a batch at a time, so the blocks lie together. The blocks are
// made by registering the spare descriptor (/dev/null, which epoll refuses, so the reactor only
// books it) and released at once into the pool, where the next connections find them.
void PanelServer::Core::reserveReactorBlocks() {
  constexpr std::size_t kBatch = 64;
  constexpr std::size_t kOwn = 3;  // the listener, the reactor's wake-up and its timer
  const int spare = book.spare();
  if (spare < 0 || book.size() + kOwn < reactorBlocks) return;
  std::array<std::optional<asio::posix::stream_descriptor>, kBatch> holders;
  for (auto& h : holders) {
    error_code ec;
    h.emplace(io);
    h->assign(spare, ec);
  }
  for (auto& h : holders) h->release();
  reactorBlocks = book.size() + kOwn + kBatch;
}

// Closes the connection the book gives up (see ConnectionBook::victim); false when there is none.
bool PanelServer::Core::evictOne() {
  ConnectionState* victim = book.victim();
  if (!victim) return false;
  book.markEvicted(*victim);
  static_cast<Session*>(victim)->forceClose();
  return true;
}

// The agent's own user drives it, and root, who can do anything anyway. A connection whose owner
// the kernel cannot tell is refused too.
bool PanelServer::Core::peerAllowed(int fd) {
  auto owner = owners.ownerOfPeer(fd);
  return owner && (*owner == ownUser || *owner == 0);
}

void PanelServer::Core::sessionEnded() {
  if (shuttingDown) {
    if (book.empty()) drained.cancel();
    return;
  }
  if (trimArmed || peak < book.size() + kTrimDrop) return;
  trimArmed = true;
  trimTimer.expires_after(kTrimDelay);
  trimTimer.async_wait([this](const error_code& ec) {
    trimArmed = false;
    if (ec || shuttingDown) return;
    ::malloc_trim(0);
    peak = book.size();
  });
}

awaitable<void> PanelServer::Core::acceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (ec) {
      if (!shuttingDown) logf("web local: %v", ec.message());
      co_return;
    }
    book.holdSpare();
    if (book.full()) evictOne();
    // accept4 rather than Asio's accept: the descriptor must be close-on-exec from the start,
    // since another thread may be starting the browser at this very moment.
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED) continue;
      if (e == EMFILE || e == ENFILE) {
        // Out of descriptors below the cap (the limit went down, or the rest of the agent holds
        // them): make room, or else take the waiting client with the spare and close it.
        if (evictOne()) continue;
        if (book.releaseSpare()) {
          int taken = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
          if (taken >= 0) ::close(taken);
          continue;
        }
      }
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
    if (book.full()) {
      // Every connection is at work for the agent's own user: no room for another.
      ::close(fd);
      continue;
    }
    int one = 1;
    // Events and small replies go out at once rather than waiting for the previous ACK.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reserveReactorBlocks();
    tcp::socket socket(io);
    error_code aec;
    socket.assign(tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    // A connection that fails in an unforeseen way is closed with its frame.
    asio::co_spawn(io, serve(std::move(socket)), LogIfFailed{});
  }
}

awaitable<void> PanelServer::Core::serve(tcp::socket socket) {
  Session s(std::move(socket), nextOrder++);
  Registration registration(*this, s);
  if (peerAllowed(s.stream.socket().native_handle())) {
    co_await converse(s);
  } else {
    // Another user's program: refused before a byte of it is read, in words a person at a
    // browser can act on.
    co_await refuse(s, otherAccountRefusal(), 11, false);
  }
  error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  s.stream.close();
}

// Requests one after another on one connection, until one ends it.
awaitable<void> PanelServer::Core::converse(Session& s) {
  beast::flat_buffer buffer;
  for (;;) {
    s.idle = true;
    if (shuttingDown || s.closed) co_return;
    Parser parser;
    configureParser(parser);
    s.stream.expires_after(app.durations().headerReadLimit);
    auto [ec, n] = co_await http::async_read_header(s.stream, buffer, parser, kTuple);
    if (ec) {
      // A malformed header gets an answer; a client that hung up, went silent or was closed by
      // the shutdown gets none.
      if (auto bad = malformedReply(ec); bad && !s.closed) {
        co_await refuse(s, std::move(*bad), 11, false);
      }
      co_return;
    }
    s.idle = false;
    s.stream.expires_never();

    unsigned version = parser.get().version();
    auto request = std::make_shared<HttpRequest>(headOf(parser));
    bool head = request->method == "HEAD";
    // Decided on the header: a refused request never waits for its body.
    auto match = handler.match(*request);
    if (match.reply) {
      co_await refuse(s, std::move(*match.reply), version, head);
      co_return;
    }
    const Route& route = *match.route;
    if (route.provesSecret()) s.provedSecret = true;
    if (!parser.is_done()) {
      s.readingBody = true;
      // A body still arriving after the limit never will: the connection ends.
      s.stream.expires_after(app.durations().bodyReadLimit);
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(s.stream, asio::buffer(kContinue), kTuple);
        if (wec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(s.stream, buffer, parser, kTuple);
      if (bec) co_return;
      s.readingBody = false;
      s.stream.expires_never();
    }
    bool keepAlive = parser.get().keep_alive();
    takeBody(parser, *request);
    request->ctx = life.withCancel();

    HttpResponse response;
    if (route.mode == RunMode::Inline) {
      response = runHandler(handler, route, *request);
    } else if (route.mode == RunMode::Blocking) {
      bool hungUp = false;
      if (!co_await runBlocking(s, buffer, route, request, response, hungUp)) co_return;
      // A client that only shut down its sending side still gets its answer.
      if (hungUp) keepAlive = false;
    } else {
      response = runHandler(handler, route, *request);
      if (response.status == 200 && !head) {
        // A stream may stay open for hours: drop what only the request needed.
        request.reset();
        buffer.clear();
        buffer.shrink_to_fit();
        co_await runStream(s, response, version);
        co_return;
      }
    }
    if (shuttingDown || s.closed) keepAlive = false;
    if (!co_await writeResponse(s, std::move(response), version, head, keepAlive)) co_return;
    if (!keepAlive) co_return;
  }
}

// Answers r and ends the connection without reading the rest of the request: its answer goes
// out, the sending side is shut, and what the client still sends is drained for a short while
// before the caller closes.
awaitable<void> PanelServer::Core::refuse(Session& s, HttpResponse r, unsigned version, bool head) {
  s.refused = true;
  s.idle = false;
  s.readingBody = false;
  s.stream.expires_after(kLingerTime);
  if (!co_await writeResponse(s, std::move(r), version, head, false) || s.closed) co_return;
  error_code ec;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes && !s.closed) {
    auto [rec, n] = co_await s.stream.async_read_some(asio::buffer(sink), kTuple);
    if (rec) break;
    drained += n;
  }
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
    // The end of the client's sending side counts even when the handler finished meanwhile:
    // the reactor reports it once, and a next read would wait for it in vain.
    if (ec != asio::error::operation_aborted) hungUp = true;
    if (pending->done || s.closed) break;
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
  trimTimer.cancel();
  for (ConnectionState* c : book.all()) {
    auto* s = static_cast<Session*>(c);
    // An event stream never finishes by itself, and the page reconnects to the next agent.
    if (s->idle || s->streaming || s->refused) s->forceClose();
  }
  if (!book.empty()) {
    drained.expires_after(limit);
    co_await drained.async_wait(kTuple);
  }
  for (ConnectionState* c : book.all()) static_cast<Session*>(c)->forceClose();
}

PanelServer::PanelServer(PanelParts parts, int listenFd, int port)
    : app_(parts.app), core_(std::make_shared<Core>(parts, listenFd, port)) {}

PanelServer::~PanelServer() {
  shutdown(app_.durations().shutdownLimit);
}

void PanelServer::start() {
  MutexLock lock(shutdownMu_);
  if (thread_.joinable()) return;
  asio::co_spawn(core_->io, core_->acceptLoop(), LogIfFailed{});
  thread_ = std::thread([core = core_] {
    try {
      core->io.run();
    } catch (const std::exception& e) {
      logf("web local: %v", std::string(e.what()));
    }
  });
}

void PanelServer::shutdown(std::chrono::milliseconds limit) {
  MutexLock lock(shutdownMu_);
  if (!thread_.joinable()) {
    // Never started, or already stopped: only the pool may still need its join.
    core_->life.cancel();
    core_->blocking.join();
    return;
  }
  asio::co_spawn(core_->io, core_->shutdownSequence(limit), LogIfFailed{});
  thread_.join();
  // The shutdown cancelled every request's context, so the handlers still running return
  // promptly; their answers go nowhere.
  core_->blocking.join();
}

}  // namespace nubo
