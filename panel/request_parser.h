// The panel server's HTTP request parser, for the server and for parseRequest (request_parse.h),
// which parses bytes in memory the same way. Sees Beast: include it only where Beast is wanted.
#pragma once

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "panel/http_message.h"

namespace nubo {

// Header block limit; browsers send a few hundred bytes.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;

// A request body that keeps its first kMaxBodyBytes + 1 bytes and counts the rest away, so a
// huge body costs no memory and still leaves the connection in step for the next request.
struct CappedBody {
  using error_code = boost::system::error_code;

  struct value_type {
    std::string data;
    bool truncated = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t total = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        std::size_t room = kMaxBodyBytes + 1 - std::min(body_.data.size(), kMaxBodyBytes + 1);
        std::size_t keep = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), keep);
        if (keep < b.size()) body_.truncated = true;
        total += b.size();
      }
      return total;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = boost::beast::http::request_parser<CappedBody>;

// The parser settings of every connection, and of parseRequest.
void configureParser(Parser& parser);
// The request as the router sees it once the header is in: everything but the body.
HttpRequest headOf(const Parser& parser);
// Moves the parsed body into r.
void takeBody(Parser& parser, HttpRequest& r);
// The answer to a header the parser refused; nothing for a client that hung up or went silent.
std::optional<HttpResponse> malformedReply(const boost::system::error_code& ec);

}  // namespace nubo
