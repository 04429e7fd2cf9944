// Small UTF-8 decoding step shared by the JSON writer, the log quoting and the ticket folding.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace nubo {

// Decodes the first character of s. Returns {code point, byte length}; the length is 0 when the
// first byte does not start a valid UTF-8 sequence (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s);

}  // namespace nubo
