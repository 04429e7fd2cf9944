#include "panel/page_route.h"

#include "panel/embedded_files.h"

namespace nubo {

namespace {

void replaceFirst(std::string& text, std::string_view what, std::string_view with) {
  auto at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

}  // namespace

std::string fillPage(std::string_view page, std::string_view token, std::string_view version,
                     std::string_view stateJson) {
  std::string state;
  state.reserve(stateJson.size());
  for (std::size_t i = 0; i < stateJson.size(); ++i) {
    if (stateJson[i] == '<' && i + 1 < stateJson.size() && stateJson[i + 1] == '/') {
      state += "<\\";
    } else {
      state += stateJson[i];
    }
  }
  std::string out(page);
  replaceFirst(out, "__TOKEN__", token);
  replaceFirst(out, "__VERSION__", version);
  replaceFirst(out, "__STATE__", state);
  return out;
}

HttpResponse handlePage(App& app, const AllowedHosts& hosts, const HttpRequest& request) {
  if (!hosts.contains(request.header("Host"))) return plainRefusal(403, "host no permitido");
  HttpResponse r;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.setHeader("Cache-Control", "no-store");
  r.setHeader("X-Frame-Options", "DENY");
  r.setHeader("Content-Security-Policy",
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "img-src data:");
  r.body = fillPage(panelPage(), app.uiToken(), agentVersion, app.stateJSON());
  return r;
}

}  // namespace nubo
