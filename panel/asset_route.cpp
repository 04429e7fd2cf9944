/*
 * Strips the fixed prefix from the request's path and compares the rest with each name in
 * assetFiles(). The bare prefix gives an HTML index, and a name without a match gives the plain
 * 404.
 */
#include "panel/asset_route.h"

#include <string_view>

#include "panel/embedded_files.h"

namespace nubo {

namespace {

constexpr std::string_view kPrefix = "/assets/";

// The suffix match is case-sensitive; an unlisted ending falls back to plain bytes.
std::string_view contentTypeOf(std::string_view name) {
  if (name.ends_with(".woff2")) return "font/woff2";
  if (name.ends_with(".png")) return "image/png";
  return "application/octet-stream";
}

HttpResponse listing() {
  HttpResponse r;
  r.setHeader("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html>\n<pre>\n";
  // The names are ours and plain (letters, digits, "-" and "."), so they need no escaping.
  for (const EmbeddedFile& f : assetFiles()) {
    // The links are relative, so they resolve only because this page is served at a path ending in
    // "/".
    r.body += "<a href=\"" + std::string(f.name) + "\">" + std::string(f.name) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

}  // namespace

HttpResponse handleAsset(const HttpRequest& request) {
  std::string_view path = request.path;
  // "/assets" without its final slash is refused here too.
  if (!path.starts_with(kPrefix)) return plainRefusal(404, "no encontrado");
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) return listing();
  for (const EmbeddedFile& f : assetFiles()) {
    if (f.name == name) {
      HttpResponse r;
      r.setHeader("Content-Type", std::string(contentTypeOf(name)));
      r.body = std::string(f.bytes);
      return r;
    }
  }
  return plainRefusal(404, "no encontrado");
}

}  // namespace nubo
