// The request guard of the panel's API: Host, Origin and token tests. The panel listens on
// loopback only, but any web page the user opens can make the browser send requests there, so
// every route that acts or tells must prove it comes from our own page.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "panel/http_message.h"

namespace nubo {

// The two Host values the panel answers to: "127.0.0.1:PORT" and "localhost:PORT". Anything
// else (another name pointing at 127.0.0.1, a missing port) is a DNS-rebinding attempt or a
// stray client.
class AllowedHosts {
 public:
  explicit AllowedHosts(int port);
  // Exact comparison, letter case included.
  bool contains(std::string_view host) const;

 private:
  std::array<std::string, 2> hosts_;
};

// Compares two secrets in time that does not depend on where they differ. Lengths are not
// secret (every token has 48 digits).
bool constantTimeEqual(std::string_view a, std::string_view b);

// The three tests in order; the first failure gives the plain-text refusal to send, nothing
// when the request may reach its handler.
std::optional<HttpResponse> guard(const AllowedHosts& hosts, std::string_view uiToken,
                                  const HttpRequest& request);

// The tests of the routes outside the guard, on the header alone, with the refusals their
// handlers give (the handlers test again): the page wants an allowed Host; the event stream an
// allowed Host and its token in "t"; the hand-over an allowed Host and the hand-over secret.
std::optional<HttpResponse> admitPage(const AllowedHosts& hosts, const HttpRequest& request);
std::optional<HttpResponse> admitStream(const AllowedHosts& hosts, std::string_view uiToken,
                                        const HttpRequest& request);
std::optional<HttpResponse> admitHandOver(const AllowedHosts& hosts, std::string_view ipcSecret,
                                          const HttpRequest& request);

}  // namespace nubo
