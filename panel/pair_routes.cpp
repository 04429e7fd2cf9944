/*
 * Turns a request body into a six-digit code for pair(), and clears the pairing through
 * unpairLocal(). Whatever the type of the code member, it becomes text first and then loses
 * everything but its digits; their count decides whether the service is asked. Both handlers
 * answer through replyJSON.
 */
#include "panel/pair_routes.h"

#include <boost/json/value.hpp>
#include <charconv>

#include "cloud/pairing.h"
#include "core/json_decode.h"

namespace nubo {

namespace json = boost::json;

namespace {

std::string codeText(const json::value* v) {
  if (!v) return "";
  switch (v->kind()) {
    case json::kind::string:
      return std::string(v->get_string());
    case json::kind::int64:
      return std::to_string(v->get_int64());
    case json::kind::uint64:
      return std::to_string(v->get_uint64());
    case json::kind::double_: {
      // Plain notation, fewest digits that read back as the same number: 123456.0 and
      // 1.23456e5 both give "123456".
      char buf[400];
      // 400 bytes hold any finite double in this notation: 1e308 takes 309 characters, and the
      // tiniest values fewer than 330.
      auto [end, ec] =
          std::to_chars(buf, buf + sizeof buf, v->get_double(), std::chars_format::fixed);
      if (ec != std::errc()) return "";
      return std::string(buf, end);
    }
    default:
      // null, booleans, and (our choice) arrays and objects carry no code.
      return "";
  }
}

}  // namespace

std::string pairCodeDigits(const json::object& body) {
  std::string digits;
  for (char c : codeText(findMember(body, "code"))) {
    // The bytes of multi-byte UTF-8 characters all fall outside '0' to '9', so digits of other
    // scripts drop out whole.
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

HttpResponse handlePair(const PanelParts& parts, const HttpRequest& request) {
  std::string code = pairCodeDigits(readJSONBody(request));
  if (code.size() != 6) return replyJSON(Error::msg(kCodeLengthText));
  Context attempt = request.ctx.withTimeout(parts.app.durations().pairLimit);
  Error err = pair(parts.app, parts.cloud, attempt, code);
  attempt.cancel();
  return replyJSON(err);
}

HttpResponse handleUnpair(const PanelParts& parts, const HttpRequest&) {
  return replyJSON(unpairLocal(parts.app, kUnpairedHere));
}

}  // namespace nubo
