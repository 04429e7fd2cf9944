/*
 * Turns raw bytes into an HttpRequest in two stages, header first and body second, using Beast's
 * parser. configureParser must run before any bytes go in, headOf needs a finished header, and
 * takeBody moves the data out of the parser, so it comes last. Failures become ready replies
 * through malformedReply.
 */
#include "panel/request_parse.h"

#include <boost/asio/buffer.hpp>
#include <utility>

#include "panel/request_parser.h"

namespace nubo {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using error_code = boost::system::error_code;

void configureParser(Parser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);  // CappedBody keeps only the head of a long body
}

HttpRequest headOf(const Parser& parser) {
  const auto& msg = parser.get();
  HttpRequest r;
  r.method = std::string(msg.method_string());
  r.headers.reserve(8);
  for (const auto& field : msg) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  setTarget(r, msg.target());
  return r;
}

void takeBody(Parser& parser, HttpRequest& r) {
  auto& body = parser.get().body();
  r.body = std::move(body.data);
  r.bodyTruncated = body.truncated;
}

std::optional<HttpResponse> malformedReply(const error_code& ec) {
  // Errors from outside HTTP parsing, such as a socket failure, and the three that mean the bytes
  // stopped early get no reply.
  if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
      ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == http::error::need_more) {
    return std::nullopt;
  }
  if (ec == http::error::header_limit) return plainRefusal(431, "cabecera demasiado grande");
  return plainRefusal(400, "petición no válida");
}

// The same steps as a connection's, on bytes in memory.
ParsedRequest parseRequest(std::string_view bytes) {
  ParsedRequest out;
  Parser parser;
  configureParser(parser);
  error_code ec;
  std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) return out;
  if (ec) {
    out.outcome = ParsedRequest::Outcome::Refused;
    out.refusal = malformedReply(ec);
    if (!out.refusal) out.refusal = plainRefusal(400, "petición no válida");
    return out;
  }
  out.outcome = ParsedRequest::Outcome::Request;
  out.request = headOf(parser);
  // Without this the parser stops at the end of the header and the loop would never reach the
  // body.
  parser.eager(true);
  while (!parser.is_done() && used < bytes.size()) {
    std::size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    // Stopping when nothing was consumed prevents an endless loop on a body piece that is still
    // incomplete.
    if (ec || n == 0) break;
  }
  out.consumed = used;
  // A cut or malformed body still counts as a request, but its body stays empty.
  if (!parser.is_done()) return out;
  out.bodyComplete = true;
  out.keepAlive = parser.get().keep_alive();
  takeBody(parser, out.request);
  return out;
}

}  // namespace nubo
