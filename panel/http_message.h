// Plain request and reply records of the panel's server, free of the network library so the
// route handlers of every subsystem can be written and tested without it. Also the two shared
// conventions of the panel's JSON routes: replyJSON and readJSONBody.
#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace nubo {

// The server hands a handler at most this much of a request body (and one byte more, so the
// handler can tell that the body went past it).
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct HttpRequest {
  std::string method;                                        // "GET", "HEAD", "POST", ...
  std::string target;                                        // path and query as sent
  std::string path;                                          // target without the query
  std::string query;                                         // text after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // at most kMaxBodyBytes + 1 bytes
  bool bodyTruncated = false;           // the body went on past what is held in body
  Context ctx = Context::background();  // ends when the client goes away

  // First value of the header, names compared without regard to letter case; empty if absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // Value of a query parameter (percent-decoded); empty if absent.
  std::string queryParam(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void setHeader(std::string name, std::string value);
  std::string header(std::string_view name) const;
};

// Sets target, path and query from a request target as sent. A target in absolute form
// ("http://127.0.0.1:17321/api/state") is routed by its path, and its authority becomes the
// request's Host in place of the Host field, as HTTP/1.1 has a server do; where the request came
// with more than one Host field they are left for headerRefusal to refuse.
void setTarget(HttpRequest& request, std::string_view target);

// The refusal of a header the server will not serve. 400 for one that two readers could take in
// two ways: more than one Host or Origin field (which one would the guard test?), or a
// Transfer-Encoding that names no coding. 501 for a Transfer-Encoding that is anything but
// chunked alone: the server decodes no other coding, and a body it cannot read must not be read
// as something else. Nothing for a header it serves.
std::optional<HttpResponse> headerRefusal(const HttpRequest& request);

// The codings the request's Transfer-Encoding fields name, in order (later fields continue the
// list of earlier ones), spaces trimmed, empty list elements left out.
std::vector<std::string> transferCodings(const HttpRequest& request);

// Whether the request's Transfer-Encoding is chunked alone, the one coding the server decodes.
bool onlyChunked(const std::vector<std::string>& codings);

// Value of a parameter of a query text ("a=1&t=x"), percent-decoded; empty if absent.
std::string queryParam(std::string_view query, std::string_view name);

// JSON reply: 400 with {"error": text} when err is a failure; otherwise 200 with the value
// (already encoded JSON), or {"ok":true} when there is none. Compact, followed by a line feed.
HttpResponse replyJSON(const Error& err);
HttpResponse replyJSON(std::string_view valueJson, const Error& err);

// The plain-text refusal: status, "text/plain; charset=utf-8", nosniff, message and a line feed.
HttpResponse plainRefusal(int status, std::string_view message);

// The first JSON value of the body, when it is an object that ends within the first 64 KiB;
// an empty object for anything else (empty, too long, not JSON, not an object, null).
boost::json::object readJSONBody(const HttpRequest& request);

}  // namespace nubo
