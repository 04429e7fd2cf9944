// Requests as the panel server hands them to a route, for the tests that call a route's handler
// directly, and the JSON of its reply.
#pragma once

#include <boost/json.hpp>
#include <string>

#include "panel/http_message.h"

namespace nubo::test {

// A POST of body to path, without headers.
HttpRequest post(const std::string& path, std::string body = "");
// A GET of path with query (the text after "?", without it; none when empty), without headers.
HttpRequest get(const std::string& path, const std::string& query = "");

// The reply's body read as JSON; throws when it is not.
boost::json::value jsonBody(const HttpResponse& reply);

}  // namespace nubo::test
