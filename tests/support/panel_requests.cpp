/*
 * Fills the plain fields of a request by hand, keeping target in step with path and query: "/a"
 * with "b=1" gives the target "/a?b=1".
 */
#include "tests/support/panel_requests.h"

namespace nubo::test {

HttpRequest post(const std::string& path, std::string body) {
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = path;
  r.body = std::move(body);
  return r;
}

HttpRequest get(const std::string& path, const std::string& query) {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  r.target = query.empty() ? path : path + "?" + query;
  return r;
}

boost::json::value jsonBody(const HttpResponse& reply) {
  return boost::json::parse(reply.body);
}

}  // namespace nubo::test
