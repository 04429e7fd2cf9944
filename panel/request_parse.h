// One request parsed from bytes in memory with the panel server's own parser and settings: what
// the server would make of those bytes arriving on a connection, without a socket. For the fuzz
// target and for tests of the parse, guard and routing path. Free of the HTTP library; its
// definition (request_parse.cpp) shares the server's parser (request_parser.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "panel/http_message.h"

namespace nubo {

struct ParsedRequest {
  enum class Outcome {
    Incomplete,  // the header does not end within the bytes: the server would wait for more
    Refused,     // the header is malformed or too long: the server answers refusal and closes
    Request,     // a whole header: request holds it, and the body when it arrived whole
  };
  Outcome outcome = Outcome::Incomplete;
  HttpRequest request;
  std::optional<HttpResponse> refusal;  // for Refused
  bool bodyComplete = false;            // the whole body is within the bytes (and in request)
  bool keepAlive = false;               // another request may follow on the same connection
  std::size_t consumed = 0;             // bytes of this request, header and (complete) body
};

// Parses the first request of bytes, as the server parses it off a connection.
ParsedRequest parseRequest(std::string_view bytes);

}  // namespace nubo
