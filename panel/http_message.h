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
// with more than one Host field they are left for ambiguousHeader to refuse.
void setTarget(HttpRequest& request, std::string_view target);

// The 400 refusal for a header that two readers could take in two ways: more than one Host or
// Origin field (which one would the guard test?), or a Transfer-Encoding whose last coding is
// not chunked (where would the body end?). Nothing for a header with one meaning.
std::optional<HttpResponse> ambiguousHeader(const HttpRequest& request);

// The last coding the request's Transfer-Encoding fields name (later fields continue the list of
// earlier ones), spaces trimmed; empty when there is none.
std::string lastTransferCoding(const HttpRequest& request);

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
