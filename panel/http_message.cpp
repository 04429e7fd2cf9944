/*
 * Turns a request target and header fields into the parts that handlers read, refuses headers that
 * cannot be served, and builds the JSON and plain-text replies. Path and query stay empty until
 * setTarget has split the target, which may also replace the Host field. headerRefusal relies on
 * transferCodings and onlyChunked to judge the body's framing. Body parsing is separate and
 * reports every failure as an empty object.
 */
#include "panel/http_message.h"

#include <algorithm>
#include <boost/json.hpp>

#include "core/ascii.h"
#include "core/json_decode.h"
#include "core/json_writer.h"

namespace nubo {

namespace {

// The -1 for a character that is no hex digit is what percentDecode tests before it takes an
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape is kept as written instead of failing: "ab%2Fc" gives "ab/c", while "%2" and
// "%zz" come out unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // The length test comes first so that both digits exist before they are read. For "%2F" the
      // byte is 2 * 16 + 15 = 47, a slash.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return true;
  }
  return false;
}

// Splits at "&" and "=" before decoding, so an encoded "%26" or "%3D" stays part of its value. The
// first match wins, and a name without "=" gives the same empty text as an absent one.
std::string queryParam(std::string_view query, std::string_view name) {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = part.find('=');
    std::string key = percentDecode(part.substr(0, eq));
    if (key == name) {
      return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1));
    }
  }
  return "";
}

void setTarget(HttpRequest& request, std::string_view target) {
  request.target = std::string(target);
  std::string_view rest = target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!startsWithIgnoringCase(rest, scheme)) continue;
    rest.remove_prefix(scheme.size());
    auto end = rest.find_first_of("/?");
    std::string authority(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto& fields = request.headers;
    auto isHost = [](const auto& field) { return equalsIgnoringCase(field.first, "Host"); };
    // With two or more Host fields, replacing them would hide the repetition from headerRefusal,
    // so they stay as they came.
    if (std::count_if(fields.begin(), fields.end(), isHost) <= 1) {
      std::erase_if(fields, isHost);
      fields.emplace_back("Host", std::move(authority));
    }
    break;
  }
  auto q = rest.find('?');
  request.path = std::string(rest.substr(0, q));
  if (request.path.empty()) request.path = "/";
  request.query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
}

std::vector<std::string> transferCodings(const HttpRequest& request) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : request.headers) {
    if (!equalsIgnoringCase(name, "Transfer-Encoding")) continue;
    std::string_view list = value;
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
        coding.remove_prefix(1);
      }
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
        coding.remove_suffix(1);
      }
      // Skipping empty elements makes "chunked, ," count as chunked alone, while " , " gives an
      // empty list.
      if (!coding.empty()) codings.emplace_back(coding);
    }
  }
  return codings;
}

bool onlyChunked(const std::vector<std::string>& codings) {
  return codings.size() == 1 && equalsIgnoringCase(codings.front(), "chunked");
}

std::optional<HttpResponse> headerRefusal(const HttpRequest& request) {
  int hosts = 0, origins = 0;
  for (const auto& [name, value] : request.headers) {
    if (equalsIgnoringCase(name, "Host")) ++hosts;
    if (equalsIgnoringCase(name, "Origin")) ++origins;
  }
  if (hosts > 1 || origins > 1) return plainRefusal(400, "petición no válida");
  // The list is empty both for an absent field and for one that names nothing, so presence is
  // tested first; otherwise every request without the field would get a 400.
  if (request.hasHeader("Transfer-Encoding")) {
    const std::vector<std::string> codings = transferCodings(request);
    if (codings.empty()) return plainRefusal(400, "petición no válida");
    if (!onlyChunked(codings)) return plainRefusal(501, "codificación no admitida");
  }
  return std::nullopt;
}

std::string HttpRequest::queryParam(std::string_view name) const {
  return nubo::queryParam(query, name);
}

// Overwrites the first field of that name in place, keeping its position and the spelling already
// stored; appends only when there is none.
void HttpResponse::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoringCase(k, name)) return v;
  }
  return "";
}

HttpResponse replyJSON(const Error& err) {
  return replyJSON({}, err);
}

// A failure wins over the value, which is then dropped. The value goes out as given, so it must
// already be valid JSON.
HttpResponse replyJSON(std::string_view valueJson, const Error& err) {
  HttpResponse r;
  r.setHeader("Content-Type", "application/json");
  r.setHeader("Cache-Control", "no-store");
  if (err) {
    r.status = 400;
    JsonWriter w;
    w.beginObject().member("error", err.userText()).endObject();
    r.body = w.take();
  } else if (valueJson.empty()) {
    r.body = "{\"ok\":true}";
  } else {
    r.body = std::string(valueJson);
  }
  r.body.push_back('\n');
  return r;
}

HttpResponse plainRefusal(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

boost::json::object readJSONBody(const HttpRequest& request) {
  std::string_view body = request.body;
  // The cut comes before parsing, so an object that ends early is still accepted from an overlong
  // body, while one that crosses the limit stays unfinished.
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  std::string repaired;
  // The repaired text lives until parsing is over, since the returned view may refer to it.
  body = repairJsonStrings(body, repaired);
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves the rest unread, which is why text
  // after the object is no error.
  parser.write_some(body.data(), body.size(), ec);
  if (ec) return {};
  if (!parser.done()) {
    // A bare number at the very end of the body is only complete once the input ends, and
    // that only counts when the whole body was read.
    if (request.bodyTruncated || request.body.size() > kMaxBodyBytes) return {};
    parser.finish(ec);
    if (ec || !parser.done()) return {};
  }
  // release needs a completed parse; the returns above make sure of that.
  boost::json::value v = parser.release();
  if (!v.is_object()) return {};
  return std::move(v.get_object());
}

}  // namespace nubo
