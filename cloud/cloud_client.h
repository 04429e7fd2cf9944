// The agent's one road to the Velanu service: the shared HTTP client and the rules that turn a
// reply into an error value. App::call (declared in core/app.h) puts them together.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace nubo {

// What call returns, and only call, when the service answers 401 to a request that carried our
// token: the service has dropped the pairing. Callers test err.kind() == ErrorKind::Unpaired.
extern const Error errUnpaired;

// No reply body is read beyond this.
inline constexpr std::size_t kMaxReplyBytes = 8 << 20;

struct CloudRequest {
  std::string method;                  // "GET", "POST", ...
  std::string url;                     // absolute http or https URL
  std::vector<std::string> headers;    // "Name: value" lines, each header once
  const std::string* body = nullptr;   // sent with its length when present
  std::chrono::milliseconds limit{0};  // whole exchange, reply body included; 0 = none
  std::size_t maxReplyBytes = kMaxReplyBytes;
  // Certificate authorities to trust instead of the system's (a test's own CA); empty = system.
  std::string caFile;
};

struct CloudReply {
  long status = 0;
  std::string body;        // at most maxReplyBytes
  bool truncated = false;  // the body went on past maxReplyBytes, or broke off
};

// The process-wide HTTP client. Safe for concurrent use: each request borrows a transfer handle
// of its own from a pool, and the pool keeps the connections of finished requests for the next
// ones. Certificates are verified, cookies are not kept, redirects are followed up to 10 times
// between http and https URLs only.
class CloudClient {
 public:
  CloudClient();
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // One exchange. Fails with ctx's error when ctx ends first (within milliseconds, also in
  // the middle of a transfer), with the transport's text when no reply arrived. A reply whose
  // body breaks off is a reply: what arrived is kept and truncated is set.
  Error perform(const Context& ctx, const CloudRequest& request, CloudReply& reply);

 private:
  struct Transfer;
  std::unique_ptr<Transfer> borrow();
  void giveBack(std::unique_ptr<Transfer> transfer);

  Mutex poolMu_;
  std::vector<std::unique_ptr<Transfer>> idle_ GUARDED_BY(poolMu_);
  struct Shared;
  std::unique_ptr<Shared> shared_;  // name lookups and TLS sessions shared by all transfers
};

// The one client of the process. Never destroyed, so a loop still running while the process
// exits cannot meet a dismantled client.
CloudClient& cloudClient();

// base with every trailing "/" removed, followed by path.
std::string joinURL(std::string_view base, std::string_view path);

// Whether url may go out: libcurl can parse it and its scheme is http or https.
Error checkURL(const std::string& url);

// Whether value can stand in a header line: no control characters but the tab.
bool validHeaderValue(std::string_view value);

// The panel's words for the common ways a request to the service fails.
inline constexpr const char* kVelanuUnreachableText = "No se puede conectar con Velanu";
inline constexpr const char* kVelanuTooSlowText = "Velanu no responde a tiempo";
inline constexpr const char* kBadReplyText = "Respuesta de Velanu no válida";
inline constexpr const char* kBadServerAddressText =
    "La dirección del servidor de Velanu no es válida";
inline constexpr const char* kNetworkFailureText = "Fallo de red al hablar con Velanu";

// A transport failure (libcurl's code and its text), with a Spanish wording for the panel: the
// library's own words are English and go only to the log, beside it.
Error transportError(int curlCode, std::string text);

// What a reply means: errUnpaired for 401 when a token was sent; for a status below 300 the
// decoding error of body (success without decode); otherwise the service's own "error" text, or
// "Velanu respondió <status>".
Error replyOutcome(long status, std::string_view body, bool sentToken,
                   const std::function<Error(std::string_view)>& decode);

}  // namespace nubo
