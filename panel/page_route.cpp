/*
 * Builds the HTML replies of the panel: the page itself and the notice for another account.
 * handlePage tests the Host, then has fillPage put the token, version and current state into a
 * copy of the embedded page. Both replies forbid caching and framing, and each carries a content
 * policy fitted to what its HTML uses.
 */
#include "panel/page_route.h"

#include "panel/embedded_files.h"

namespace nubo {

namespace {

// Text without the placeholder is left as it is, with no error.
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
    // Turns "</" into "<\/", so that "</script>" inside a string cannot end a script element. JSON
    // reads "\/" as a plain slash, so the value is unchanged.
    if (stateJson[i] == '<' && i + 1 < stateJson.size() && stateJson[i + 1] == '/') {
      state += "<\\";
    } else {
      state += stateJson[i];
    }
  }
  std::string out(page);
  replaceFirst(out, "__TOKEN__", token);
  replaceFirst(out, "__VERSION__", version);
  // The state goes in last, so a placeholder name that occurs within it is not replaced by the
  // steps before.
  replaceFirst(out, "__STATE__", state);
  return out;
}

HttpResponse handlePage(App& app, const AllowedHosts& hosts, const HttpRequest& request) {
  // Comes before the page is built, because the body carries the token that opens the guarded
  // routes.
  if (!hosts.contains(request.header("Host"))) return plainRefusal(403, "host no permitido");
  HttpResponse r;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.setHeader("Cache-Control", "no-store");
  r.setHeader("X-Frame-Options", "DENY");
  // The specific directives replace default-src for their kind: scripts and styles run only inline
  // and images load only from data: URLs, while requests to the panel's own origin fall under
  // 'self'.
  r.setHeader("Content-Security-Policy",
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "img-src data:");
  r.body = fillPage(panelPage(), app.uiToken(), agentVersion, app.stateJSON());
  return r;
}

HttpResponse otherAccountRefusal() {
  HttpResponse r;
  r.status = 403;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.setHeader("Cache-Control", "no-store");
  r.setHeader("X-Frame-Options", "DENY");
  r.setHeader("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  r.body = R"(<!doctype html>
<html lang="es">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velanu Nubo</title>
<style>
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f6f6fb;color:#231a3f;
  font:15px/1.5 "Segoe UI",system-ui,sans-serif}
main{max-width:460px;margin:24px;padding:24px 26px;background:#fff;border:1px solid #e8e6f1;border-radius:14px}
h1{font-size:19px;margin:0 0 8px}
p{margin:0;color:#4b4462}
</style>
</head>
<body>
<main>
<h1>)";
  // Inserted into the HTML without escaping, so the text must be valid markup as it stands.
  r.body += kOtherAccountText;
  r.body += R"(</h1>
<p>Solo puede usarlo la cuenta que lo abrió. Entra en esa cuenta para ver su panel, o cierra allí
Velanu Nubo y ábrelo en esta desde el menú de aplicaciones.</p>
</main>
</body>
</html>
)";
  return r;
}

}  // namespace nubo
