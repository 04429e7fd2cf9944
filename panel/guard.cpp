/*
 * Decides from the header fields and query alone whether a request may go on to its handler: an
 * empty optional admits it, anything else is the refusal to send. The four entry functions share
 * AllowedHosts for the Host test and, except for the page's, constantTimeEqual for a secret. They
 * keep no state between requests.
 */
#include "panel/guard.h"

#include "core/log.h"

namespace nubo {

AllowedHosts::AllowedHosts(int port)
    : hosts_{sformat("127.0.0.1:%d", port), sformat("localhost:%d", port)} {}

bool AllowedHosts::contains(std::string_view host) const {
  return host == hosts_[0] || host == hosts_[1];
}

// Two empty strings compare equal here, so callers first make sure the expected secret is not
// empty.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop back into an early-exit comparison.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences gather by OR and cannot cancel out: 'a' ^ 'b' is 3, and diff stays nonzero
    // whatever bytes follow.
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<HttpResponse> guard(const AllowedHosts& hosts, std::string_view uiToken,
                                  const HttpRequest& request) {
  std::string host = request.header("Host");
  if (!hosts.contains(host)) return plainRefusal(403, "host no permitido");
  std::string origin = request.header("Origin");
  if (!origin.empty() && origin != "http://" + host) {
    return plainRefusal(403, "origen no permitido");
  }
  // An empty token would let every request without the header through.
  if (uiToken.empty() || !constantTimeEqual(request.header("X-Nubo-Token"), uiToken)) {
    return plainRefusal(403, "token no válido");
  }
  return std::nullopt;
}

std::optional<HttpResponse> admitPage(const AllowedHosts& hosts, const HttpRequest& request) {
  if (!hosts.contains(request.header("Host"))) return plainRefusal(403, "host no permitido");
  return std::nullopt;
}

std::optional<HttpResponse> admitStream(const AllowedHosts& hosts, std::string_view uiToken,
                                        const HttpRequest& request) {
  // The token travels in the query because a browser's EventSource cannot set header fields.
  if (!hosts.contains(request.header("Host")) || uiToken.empty() ||
      !constantTimeEqual(request.queryParam("t"), uiToken)) {
    return plainRefusal(403, "token no válido");
  }
  return std::nullopt;
}

std::optional<HttpResponse> admitHandOver(const AllowedHosts& hosts, std::string_view ipcSecret,
                                          const HttpRequest& request) {
  if (!hosts.contains(request.header("Host")) || ipcSecret.empty() ||
      !constantTimeEqual(request.header("X-Nubo-IPC"), ipcSecret)) {
    return plainRefusal(403, "no");
  }
  return std::nullopt;
}

}  // namespace nubo
