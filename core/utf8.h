// Small UTF-8 decoding step shared by the JSON writer, the log quoting and the ticket folding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace nubo {

// U+FFFD in UTF-8. Text that ought to be UTF-8 and is not is read and written with each byte that
// does not start a valid sequence standing for one of these: the JSON writer escapes it so, and
// the JSON reader repairs strings so before parsing.
inline constexpr std::string_view kReplacementUtf8 = "\xef\xbf\xbd";

// Decodes the first character of s. Returns {code point, byte length}; the length is 0 when the
// first byte does not start a valid UTF-8 sequence (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s);

// Text from a device or the network made safe to keep, compare and show: valid UTF-8 (each byte
// that does not start a valid sequence becomes U+FFFD), control characters dropped, blanks at
// the ends trimmed.
std::string printableUtf8(std::string_view raw);

}  // namespace nubo
