#include "cloud/cloud_client.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <set>
#include <stop_token>

#include "core/ascii.h"
#include "core/json_decode.h"
#include "core/log.h"

namespace nubo {

const Error errUnpaired = Error::of(ErrorKind::Unpaired, "desvinculado");

namespace {

// Idle transfers kept for later requests; the agent has at most three requests in flight in
// normal use (job poll, status report, one panel action).
constexpr std::size_t kMaxIdleTransfers = 4;
constexpr long kMaxRedirects = 10;

std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// libcurl 7.88 makes the wake-up socket pair of a multi handle without close-on-exec and offers
// no way to reach it. Once the handle exists, every descriptor above the standard three gets the
// flag: the agent never hands any other descriptor to a program it starts, so the flag is right
// for all of them, and marking all (rather than those that appeared meanwhile) cannot miss a
// descriptor number that another thread closed and libcurl reused.
CURLM* newMultiCloseOnExec() {
  CURLM* multi = curl_multi_init();
  for (int fd : openDescriptors()) {
    if (fd <= 2) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool hasHeader(const std::vector<std::string>& headers, std::string_view name) {
  for (const std::string& h : headers) {
    if (h.size() > name.size() && h[name.size()] == ':' && startsWithIgnoringCase(h, name))
      return true;
  }
  return false;
}

// The state one transfer's callbacks fill in.
struct Exchange {
  CURL* easy = nullptr;
  CloudReply* reply = nullptr;
  std::size_t maxBytes = 0;
  bool sawLocation = false;   // in the header block being read
  bool finalHeaders = false;  // the header block of the final reply has been read whole
  long finalStatus = 0;
};

// Each header block starts with a status line; only the body of the last reply is kept. A
// block is final unless it is an interim 1xx or a redirect that libcurl goes on to follow.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    ex->reply->body.clear();
    ex->reply->truncated = false;
    ex->sawLocation = false;
    ex->finalHeaders = false;
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = code >= 300 && code < 400 && ex->sawLocation;
    if (code >= 200 && !redirect) {
      ex->finalHeaders = true;
      ex->finalStatus = code;
    }
  } else if (startsWithIgnoringCase(line, "location:")) {
    ex->sawLocation = true;
  }
  return size * count;
}

// Keeps up to maxBytes; past that the transfer is stopped, since the rest would be dropped.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t length = size * count;
  std::size_t room = ex->maxBytes - std::min(ex->maxBytes, ex->reply->body.size());
  if (length > room) {
    ex->reply->body.append(data, room);
    ex->reply->truncated = true;
    return 0;
  }
  ex->reply->body.append(data, length);
  return length;
}

}  // namespace

struct CloudClient::Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// Name lookups and TLS sessions are shared between the pooled transfers; connections stay with
// the transfer that opened them (libcurl does not support sharing those across threads).
struct CloudClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

CloudClient::CloudClient() : shared_(std::make_unique<Shared>()) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  shared_->share = curl_share_init();
  if (shared_->share) {
    curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

CloudClient::~CloudClient() {
  {
    MutexLock lock(poolMu_);
    idle_.clear();
  }
  if (shared_->share) curl_share_cleanup(shared_->share);
}

std::unique_ptr<CloudClient::Transfer> CloudClient::borrow() {
  {
    MutexLock lock(poolMu_);
    if (!idle_.empty()) {
      auto t = std::move(idle_.back());
      idle_.pop_back();
      return t;
    }
  }
  auto t = std::make_unique<Transfer>();
  t->multi = newMultiCloseOnExec();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return nullptr;
  return t;
}

void CloudClient::giveBack(std::unique_ptr<Transfer> transfer) {
  MutexLock lock(poolMu_);
  if (idle_.size() < kMaxIdleTransfers) idle_.push_back(std::move(transfer));
}

namespace {

curl_slist* requestHeaders(const CloudRequest& request) {
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl would add these of its own accord; the service gets only the headers we set.
  headers = curl_slist_append(headers, "Accept:");
  headers = curl_slist_append(headers, "Expect:");
  if (!hasHeader(request.headers, "content-type")) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  return headers;
}

void setOptions(CURL* easy, const CloudRequest& request, curl_slist* headers, Exchange& ex,
                char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  if (request.limit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  }
  if (!request.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.caFile.c_str());

  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    return;
  }
  static const std::string noBody;
  const std::string& body = request.body ? *request.body : noBody;
  if (request.method != "POST") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
}

struct Run {
  Error failure;  // of libcurl's multi interface itself
  bool finished = false;
  CURLcode result = CURLE_OK;
};

// Drives the transfer until it ends or ctx does. Cancelling ctx wakes the poll at once; ctx's
// deadline bounds each poll.
Run drive(const Context& ctx, CURLM* multi, CURL* easy) {
  Run run;
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    run.failure = Error::msg(curl_multi_strerror(mc));
    return run;
  }
  {
    std::stop_callback wake(ctx.stopToken(), [multi] { curl_multi_wakeup(multi); });
    while (!ctx.done()) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        run.failure = Error::msg(curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          run.result = msg->data.result;
          run.finished = true;
        }
      }
      if (run.finished) break;
      long waitMs = 60000;  // libcurl shortens it to its own timers
      if (auto deadline = ctx.deadline()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now());
        if (left.count() <= 0) continue;
        waitMs = std::min<long>(waitMs, static_cast<long>(left.count()));
      }
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
          mc != CURLM_OK) {
        run.failure = Error::msg(curl_multi_strerror(mc));
        break;
      }
    }
  }
  // An unfinished transfer is abandoned here, and its connection closed.
  curl_multi_remove_handle(multi, easy);
  return run;
}

}  // namespace

Error CloudClient::perform(const Context& ctx, const CloudRequest& request, CloudReply& reply) {
  reply = CloudReply{};
  if (ctx.done()) return ctx.err();
  std::unique_ptr<Transfer> t = borrow();
  if (!t) return Error::msg("no se pudo preparar la conexión");

  curl_easy_reset(t->easy);
  char errorText[CURL_ERROR_SIZE] = {};
  Exchange ex;
  ex.easy = t->easy;
  ex.reply = &reply;
  ex.maxBytes = request.maxReplyBytes;
  curl_slist* headers = requestHeaders(request);
  setOptions(t->easy, request, headers, ex, errorText);
  if (shared_->share) curl_easy_setopt(t->easy, CURLOPT_SHARE, shared_->share);

  Run run = drive(ctx, t->multi, t->easy);

  // Read everything needed from the handle before another request may borrow it.
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(t->easy, CURLOPT_ERRORBUFFER, nullptr);
  std::string transportText = errorText[0] ? errorText : curl_easy_strerror(run.result);
  curl_slist_free_all(headers);
  giveBack(std::move(t));

  if (run.failure) return run.failure;
  if (!run.finished) return ctx.err();
  if (run.result == CURLE_OK) {
    reply.status = status;
    return {};
  }
  if (ex.finalHeaders) {
    // The reply arrived and its body broke off (or passed the cap): what was read stands.
    reply.status = ex.finalStatus;
    reply.truncated = true;
    return {};
  }
  return transportError(run.result, std::move(transportText));
}

bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

CloudClient& cloudClient() {
  static CloudClient* client = new CloudClient;
  return *client;
}

std::string joinURL(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

Error transportError(int curlCode, std::string text) {
  const char* plain = nullptr;
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OPERATION_TIMEDOUT:
      plain = kVelanuTooSlowText;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
      plain = kVelanuUnreachableText;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      plain = "No se puede comprobar que el servidor es Velanu";
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      plain = kBadServerAddressText;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      plain = kBadReplyText;
      break;
    case CURLE_OUT_OF_MEMORY:
      plain = "Falta memoria en este ordenador para hablar con Velanu";
      break;
    default:
      plain = kNetworkFailureText;
      break;
  }
  return Error::withUserText(std::move(text), plain);
}

Error checkURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return Error::msg("URL " + quote(url) + ": sin memoria");
  Error err;
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    err = Error::msg("URL " + quote(url) + ": " + curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string_view s(scheme);
      if (s != "http" && s != "https") {
        err = Error::msg("URL " + quote(url) + ": esquema no admitido " + quote(s));
      }
      curl_free(scheme);
    }
  }
  curl_url_cleanup(parsed);
  return err;
}

Error replyOutcome(long status, std::string_view body, bool sentToken,
                   const std::function<Error(std::string_view)>& decode) {
  if (status == 401 && sentToken) return errUnpaired;
  if (status < 300) {
    if (!decode) return {};
    Error e = decode(body);
    // A reply the agent cannot read: the user needs to know whose it is, the log the details.
    if (e && !e.hasUserText()) return Error::withUserText(e.text(), kBadReplyText);
    return e;
  }
  boost::json::value v;
  if (!parseJSON(body, v) && v.is_object()) {
    const boost::json::value* e = findMember(v.get_object(), "error");
    if (e && e->is_string() && !e->get_string().empty()) {
      return Error::msg(std::string(e->get_string()));
    }
  }
  return Error::msg(sformat("Velanu respondió %d", status));
}

}  // namespace nubo
