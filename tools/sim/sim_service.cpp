/*
 * Answers the requests of a simulated cloud service from state kept in memory under one mutex.
 * handle sends control paths to control; the others it records, matches against the faults and
 * answers through service, directly or by way of applyFault. Control calls change what later
 * requests get, and wake the threads held in a job poll, a hold fault or a request listing through
 * three condition variables. Waiting blocks the calling thread, so each connection needs its own,
 * and the mutex must be free before a call to a method that locks it.
 */
#include "tools/sim/sim_service.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>
#include <thread>

#include "core/json_writer.h"
#include "panel/http_message.h"

namespace nubo::sim {

namespace json = boost::json;
using std::chrono::milliseconds;

namespace {

// 8,388,608 + 65,536 = 8,454,144 bytes, so the padding alone is past 8 MiB.
constexpr std::size_t kOversizeBytes = (8 << 20) + (64 << 10);

// Writes a parsed value back out. A number that was not an integer stays one (1.0 does not
// turn into 1), so tests can hand the agent exactly the kind of value they mean.
void writeValue(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.null();
      break;
    case json::kind::bool_:
      w.value(v.get_bool());
      break;
    case json::kind::int64:
      w.value(v.get_int64());
      break;
    case json::kind::uint64:
      // The parser yields this kind for integers above the int64 maximum, so they are written as
      // text and not through a signed value.
      w.raw(std::to_string(v.get_uint64()));
      break;
    case json::kind::double_: {
      char buf[64];
      // to_chars gives the shortest text that reads back as the same double. For 1.0 that is "1",
      // which needs the ".0" below; 1e+30 has its 'e' and stays as it is.
      auto res = std::to_chars(buf, buf + sizeof buf, v.get_double());
      std::string text(buf, res.ptr);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      w.raw(text);
      break;
    }
    case json::kind::string:
      w.value(std::string_view(v.get_string()));
      break;
    case json::kind::array:
      w.beginArray();
      for (const json::value& e : v.get_array()) writeValue(w, e);
      w.endArray();
      break;
    case json::kind::object:
      w.beginObject();
      for (const auto& m : v.get_object()) {
        w.key(std::string_view(m.key()));
        writeValue(w, m.value());
      }
      w.endObject();
      break;
  }
}

SimAnswer jsonReply(int status, std::string body) {
  SimAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

SimAnswer ok() {
  return jsonReply(200, "{\"ok\":true}");
}

SimAnswer error(int status, std::string_view text) {
  JsonWriter w;
  w.beginObject().member("error", text).endObject();
  return jsonReply(status, w.take());
}

// The body as a JSON object, or null when it is not one.
json::value objectBody(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return nullptr;
  return v;
}

// A member of another type counts as absent and gives the fallback.
std::string textOf(const json::object& o, const char* key, std::string fallback = "") {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Doubles are cut towards zero, so 2.9 gives 2; values that are neither int64 nor double give the
// fallback.
int64_t numberOf(const json::object& o, const char* key, int64_t fallback) {
  const json::value* v = o.if_contains(key);
  if (!v) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return fallback;
}

}  // namespace

SimService::SimService(milliseconds pollWaitCap, bool resend, std::size_t resendLast)
    : pollWaitCap_(pollWaitCap), resend_(resend), resendLast_(resendLast) {}

SimAnswer SimService::handle(const SimRequest& received, const std::function<bool()>& clientAlive) {
  SimRequest request = received;
  // Stamped before any fault or hold, so at_us tells when the request arrived and not when it was
  // answered.
  request.at = std::chrono::steady_clock::now();
  std::string path = request.target;
  std::string query;
  if (auto q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // Control calls leave before the recording and the fault matching, so a fault on "/" cannot
  // block the reset that removes it.
  if (path.starts_with("/_sim/")) return control(path, request);

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so requests that are dropped or refused are listed
    // too. Sharing the lock with the loop below keeps two requests from using up the same last
    // count of a fault.
    requests_.push_back(request);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!path.starts_with(it->path)) continue;
      fault = *it;
      // The first matching fault, in the order added, is the one applied. A count of 2 goes to 1,
      // then to 0 and is erased; -1 fails the first test and stays. The fault was copied above
      // because erasing destroys it, and the break keeps the dead iterator from being advanced.
      if (it->count > 0 && --it->count == 0) faults_.erase(it);
      break;
    }
  }
  recorded_.notify_all();
  if (fault) return applyFault(*fault, path, query, request, clientAlive);
  return service(path, query, request, clientAlive);
}

SimAnswer SimService::applyFault(const Fault& f, const std::string& path, const std::string& query,
                                 const SimRequest& request,
                                 const std::function<bool()>& clientAlive) {
  if (f.mode == "hold") {
    std::unique_lock lock(mu_);
    // Comparing with the count seen on entry means that a release sent earlier does not let this
    // request through, while the next one frees all the requests held at that time.
    const uint64_t heldAt = releases_;
    released_.wait_for(lock, f.delay, [&] { return releases_ != heldAt; });
    // service locks the mutex again, so keeping it here would block this thread for good.
    lock.unlock();
    return service(path, query, request, clientAlive);
  }
  // For drip the delay is the pause between bytes, so it is not also slept here. The mutex is free
  // meanwhile, and other connections go on.
  if (f.mode != "drip") std::this_thread::sleep_for(f.delay);
  SimAnswer a;
  if (f.mode == "slow") return service(path, query, request, clientAlive);
  if (f.mode == "drop") {
    a.kind = SimAnswer::Kind::Drop;
  } else if (f.mode == "oversize") {
    a.status = f.status ? f.status : 200;
    // The body is valid JSON with an empty job list, so its size is the one unusual thing about
    // it.
    a.body = "{\"jobs\":[],\"pad\":\"" + std::string(kOversizeBytes, 'x') + "\"}";
  } else if (f.mode == "drip") {
    // With neither body nor status given, the real answer is dripped, with its usual effects, such
    // as handing out the queued jobs.
    if (f.body.empty() && !f.status) {
      a = service(path, query, request, clientAlive);
    } else {
      a.status = f.status ? f.status : 200;
      a.body = f.body;
    }
    a.kind = SimAnswer::Kind::Drip;
    a.interval = f.delay.count() > 0 ? f.delay : milliseconds(100);
  } else if (f.mode == "redirect") {
    a.status = f.status ? f.status : 302;
    // The target still has its query, so the client comes back to the same URL. With a count of 1
    // the second request gets past this fault; with -1 it is redirected again.
    a.headers.emplace_back("Location", request.target);
    a.body = "";
  } else if (f.mode == "cut") {
    a.kind = SimAnswer::Kind::Cut;
    a.status = f.status ? f.status : 200;
    // The default text stops inside a job id, so what arrives cannot be parsed as JSON even by a
    // client that ignores the length.
    a.body = f.body.empty() ? "{\"jobs\":[{\"id\":\"j" : f.body;
  } else {  // "status"
    a.status = f.status ? f.status : 500;
    a.body = f.body;
  }
  if (!f.contentType.empty()) a.contentType = f.contentType;
  return a;
}

// Locks the mutex itself, so the caller must not hold it. Header names have to be in lower case
// already, and the scheme has to be written exactly "Bearer ", whose seven characters substr
// skips.
bool SimService::authorized(const SimRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name != "authorization") continue;
    if (!value.starts_with("Bearer ")) return false;
    std::lock_guard lock(mu_);
    return validTokens_.count(value.substr(7)) > 0;
  }
  return false;
}

SimAnswer SimService::service(const std::string& path, const std::string& query,
                              const SimRequest& request, const std::function<bool()>& clientAlive) {
  const std::string prefix = "/api/pos-agent/";
  if (!path.starts_with(prefix)) return error(404, "no encontrado");
  std::string route = path.substr(prefix.size());
  bool post = request.method == "POST";

  if (route == "pair" && post) {
    json::value body = objectBody(request.body);
    std::string code = body.is_object() ? textOf(body.get_object(), "code") : "";
    std::lock_guard lock(mu_);
    // Without the test for an empty offer, a request that sends no code would match an offer that
    // has none.
    if (offer_.code.empty() || code != offer_.code) return error(400, "Código no válido");
    std::string token = offer_.token;
    // Minted tokens are numbered, sim-token-1, sim-token-2 and so on, so pairing again gives a new
    // one. Tokens from earlier pairings stay valid.
    if (token.empty()) token = "sim-token-" + std::to_string(++tokensMinted_);
    validTokens_.insert(token);
    currentToken_ = token;
    JsonWriter w;
    w.beginObject().member("token", token).key("agent").beginObject();
    w.member("id", offer_.agentID).member("name", offer_.agent);
    if (!offer_.drawerPin.is_null()) {
      w.key("drawer_pin");
      writeValue(w, offer_.drawerPin);
    }
    w.endObject().key("org").beginObject().member("name", offer_.org).endObject().endObject();
    return jsonReply(200, w.take());
  }

  // Comes after pair, which is how a client gets its first token; the routes below need a valid
  // one.
  if (!authorized(request)) return error(401, "no autorizado");

  if (route == "jobs" && request.method == "GET") return pollJobs(query, clientAlive);

  json::value body = objectBody(request.body);
  const json::object empty;
  // A body that is no JSON object is treated as an empty one, so a result is still recorded, with
  // a null ok and an empty error.
  const json::object& o = body.is_object() ? body.get_object() : empty;
  if (post && route.starts_with("jobs/") && route.ends_with("/result")) {
    // Cuts off "jobs/" (5) and "/result" (7): "jobs/j1/result" has 14 characters, which leaves the
    // 2 of "j1".
    std::string id = route.substr(5, route.size() - 5 - 7);
    const json::value* okv = o.if_contains("ok");
    const json::value* errv = o.if_contains("error");
    std::lock_guard lock(mu_);
    // Appended, not replaced, so a job reported twice shows both outcomes in order.
    results_[id].emplace_back(okv ? *okv : json::value(nullptr), errv ? *errv : json::value(""));
    return ok();
  }
  if (post && route == "status") {
    std::lock_guard lock(mu_);
    statusReports_.push_back(body);
    return ok();
  }
  if (post && route == "drawer-log") {
    std::lock_guard lock(mu_);
    if (const json::value* events = o.if_contains("events"); events && events->is_array()) {
      for (const json::value& e : events->get_array()) drawerLogs_.push_back(e);
    }
    return ok();
  }
  if (post && route == "drawer-pin") {
    std::lock_guard lock(mu_);
    const json::value* pin = o.if_contains("pin");
    drawerPins_.push_back(pin ? *pin : json::value(nullptr));
    return ok();
  }
  return error(404, "no encontrado");
}

SimAnswer SimService::pollJobs(const std::string& query, const std::function<bool()>& clientAlive) {
  int64_t waitSeconds = 0;
  std::string wait = queryParam(query, "wait");
  // An absent or non-numeric wait leaves 0, and the poll answers at once.
  std::from_chars(wait.data(), wait.data() + wait.size(), waitSeconds);
  // wait=25 under a cap of 15000 ms holds for 15 s; a negative wait counts as 0.
  auto hold =
      std::min<milliseconds>(milliseconds(std::max<int64_t>(waitSeconds, 0) * 1000), pollWaitCap_);
  std::unique_lock lock(mu_);
  // The mutex is released during the wait, so jobs can be queued meanwhile. Just new jobs end it
  // early, in resend mode too.
  jobsQueued_.wait_for(lock, hold, [&] { return !jobs_.empty(); });
  // A client may have left during the hold. Returning before the jobs are moved keeps them queued
  // for the next poll instead of losing them to a closed connection.
  if (!clientAlive()) {
    SimAnswer gone;
    gone.kind = SimAnswer::Kind::Drop;
    return gone;
  }
  JsonWriter w;
  w.beginObject().key("jobs").beginArray();
  // A service that lost track of what was printed: the old jobs go first, as a service that
  // re-queues unconfirmed work would send them.
  if (resend_) {
    std::size_t from = 0;
    // With 5 jobs handed out and a limit of 2, from is 3 and the last two are sent again.
    if (resendLast_ != 0 && handedOut_.size() > resendLast_) from = handedOut_.size() - resendLast_;
    for (std::size_t i = from; i < handedOut_.size(); ++i) writeValue(w, handedOut_[i]);
  }
  for (const json::value& job : jobs_) writeValue(w, job);
  // Done after the old jobs are written, so a new job does not appear twice in one answer, and in
  // both modes, so that resend mode can be turned on later.
  handedOut_.insert(handedOut_.end(), jobs_.begin(), jobs_.end());
  jobs_.clear();
  w.endArray();
  if (!pollDrawerPin_.is_null()) {
    w.key("drawer_pin");
    writeValue(w, pollDrawerPin_);
  }
  w.endObject();
  return jsonReply(200, w.take());
}

// Reads the records without locking, so the caller must hold the mutex. The prefix is compared
// with the target including its query, unlike that of a fault, and an empty one counts every
// record.
std::size_t SimService::countRecorded(const std::string& prefix) {
  std::size_t n = 0;
  for (const SimRequest& r : requests_) n += r.target.starts_with(prefix) ? 1 : 0;
  return n;
}

// The routes down to state work without a JSON body; those after them are POST calls that need an
// object.
SimAnswer SimService::control(const std::string& path, const SimRequest& request) {
  std::string name = path.substr(6);
  bool post = request.method == "POST";
  json::value body = objectBody(request.body);

  if (post && name == "reset") {
    std::lock_guard lock(mu_);
    // Jobs, tokens and records stay. A request already in a hold has its own copy of the fault and
    // goes on waiting for a release or its delay.
    faults_.clear();
    return ok();
  }
  if (post && name == "release") {
    {
      std::lock_guard lock(mu_);
      // Changed under the mutex, so a request about to wait cannot miss it between its check and
      // its sleep.
      ++releases_;
    }
    released_.notify_all();
    return ok();
  }
  if (post && name == "clear-requests") {
    std::lock_guard lock(mu_);
    requests_.clear();
    return ok();
  }
  if (post && name == "revoke") {
    std::lock_guard lock(mu_);
    // currentToken_ keeps its value, so state can still show the token, with token_valid false.
    validTokens_.erase(currentToken_);
    return ok();
  }
  if (request.method == "GET" && name == "requests") {
    std::string query;
    if (auto q = request.target.find('?'); q != std::string::npos)
      query = request.target.substr(q + 1);
    const std::string prefix = queryParam(query, "path");
    int64_t atLeast = 0, waitMs = 10000;
    const std::string count = queryParam(query, "count"), wait = queryParam(query, "wait_ms");
    // from_chars leaves the defaults alone when a parameter is absent or not a number, so without
    // a count there is no wait.
    std::from_chars(count.data(), count.data() + count.size(), atLeast);
    std::from_chars(wait.data(), wait.data() + wait.size(), waitMs);
    std::unique_lock lock(mu_);
    if (atLeast > 0) {
      // When the time runs out, the list is sent anyway, with fewer entries than asked for. The
      // mutex stays held from here until it is written, so the list includes the requests that
      // were counted.
      recorded_.wait_for(lock, milliseconds(std::max<int64_t>(waitMs, 0)), [&] {
        return countRecorded(prefix) >= static_cast<std::size_t>(atLeast);
      });
    }
    JsonWriter w;
    w.beginArray();
    for (const SimRequest& r : requests_) {
      if (!r.target.starts_with(prefix)) continue;
      w.beginObject().member("method", r.method).member("path", r.target).key("headers");
      w.beginObject();
      for (const auto& [k, v] : r.headers) w.member(k, v);
      w.endObject();
      const auto at =
          std::chrono::duration_cast<std::chrono::microseconds>(r.at.time_since_epoch());
      w.member("body", r.body)
          .member("conn", r.conn)
          .member("at_us", static_cast<int64_t>(at.count()));
      w.endObject();
    }
    w.endArray();
    return jsonReply(200, w.take());
  }
  if (request.method == "GET" && name == "results") {
    std::lock_guard lock(mu_);
    JsonWriter w;
    w.beginObject();
    for (const auto& [id, list] : results_) {
      w.key(id).beginArray();
      for (const auto& [okv, errv] : list) {
        w.beginObject().key("ok");
        writeValue(w, okv);
        w.key("error");
        writeValue(w, errv);
        w.endObject();
      }
      w.endArray();
    }
    w.endObject();
    return jsonReply(200, w.take());
  }
  if (request.method == "GET" && name == "state") {
    std::lock_guard lock(mu_);
    JsonWriter w;
    auto list = [&](const char* key, const std::vector<json::value>& values) {
      w.key(key).beginArray();
      for (const json::value& v : values) writeValue(w, v);
      w.endArray();
    };
    w.beginObject().member("token", currentToken_);
    w.member("token_valid", validTokens_.count(currentToken_) > 0);
    w.member("queued_jobs", static_cast<int64_t>(jobs_.size()));
    list("status_reports", statusReports_);
    list("drawer_logs", drawerLogs_);
    list("drawer_pins", drawerPins_);
    w.endObject();
    return jsonReply(200, w.take());
  }

  if (!post) return error(404, "no encontrado");
  if (!body.is_object()) return error(400, "el cuerpo debe ser un objeto JSON");
  const json::object& o = body.get_object();

  if (name == "pair-code") {
    std::lock_guard lock(mu_);
    offer_.code = textOf(o, "code");
    // The names and the agent id keep their earlier values when left out. Code, token and pin do
    // not: an offer without a code turns pairing off, and one without a token has one minted.
    offer_.org = textOf(o, "org", offer_.org);
    offer_.agent = textOf(o, "agent", offer_.agent);
    offer_.agentID = textOf(o, "agent_id", offer_.agentID);
    offer_.token = textOf(o, "token");
    const json::value* pin = o.if_contains("drawer_pin");
    offer_.drawerPin = pin ? *pin : json::value(nullptr);
    return ok();
  }
  if (name == "jobs") {
    std::vector<json::value> queued;
    if (const json::value* list = o.if_contains("jobs")) {
      if (!list->is_array()) return error(400, "\"jobs\" debe ser una lista");
      // The elements are not checked, so a test can queue malformed jobs on purpose.
      queued.assign(list->get_array().begin(), list->get_array().end());
    } else {
      queued.push_back(body);
    }
    {
      std::lock_guard lock(mu_);
      jobs_.insert(jobs_.end(), queued.begin(), queued.end());
    }
    // Wakes every held poll. The first to get the mutex takes all the jobs; the others find the
    // queue empty and go on waiting.
    jobsQueued_.notify_all();
    return ok();
  }
  if (name == "resend") {
    const json::value* on = o.if_contains("on");
    if (!on || !on->is_bool()) return error(400, "\"on\" debe ser true o false");
    std::lock_guard lock(mu_);
    // Read after a poll's wait, so the change also applies to polls already held, though it does
    // not wake them.
    resend_ = on->get_bool();
    return ok();
  }
  if (name == "poll-drawer-pin") {
    std::lock_guard lock(mu_);
    const json::value* pin = o.if_contains("pin");
    pollDrawerPin_ = pin ? *pin : json::value(nullptr);
    return ok();
  }
  if (name == "fault") {
    Fault f;
    f.path = textOf(o, "path", "/");
    f.mode = textOf(o, "mode", "status");
    static const std::set<std::string> modes = {"status",   "drop", "slow",     "hold",
                                                "oversize", "drip", "redirect", "cut"};
    // Refused here because applyFault treats any mode it does not name as "status".
    if (!modes.count(f.mode)) return error(400, "modo desconocido: " + f.mode);
    f.status = static_cast<int>(numberOf(o, "status", 0));
    f.body = textOf(o, "body");
    f.contentType = textOf(o, "content_type");
    f.count = numberOf(o, "count", 1);
    int64_t defaultDelay = f.mode == "slow" ? 20000 : f.mode == "hold" ? 60000 : 0;
    f.delay = milliseconds(numberOf(o, "delay_ms", defaultDelay));
    // A fault stored with 0 would not be counted down and would last until reset, so it is dropped
    // instead.
    if (f.count == 0) return ok();
    std::lock_guard lock(mu_);
    // Added at the end, so an earlier fault on an overlapping path is used up first.
    faults_.push_back(std::move(f));
    return ok();
  }
  return error(404, "no encontrado");
}

}  // namespace nubo::sim
