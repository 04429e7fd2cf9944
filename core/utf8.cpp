/*
 * Decodes one UTF-8 character at a time, taking the length from the lead byte and checking the
 * rest, and uses that step to clean whole strings; a length of 0 tells the caller that the byte at
 * hand is bad.
 */
#include "core/utf8.h"

namespace nubo {

std::pair<char32_t, std::size_t> decodeUtf8(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Refuses longer forms than needed: e0 80 80 has well-formed bytes but decodes to 0, below the
  // 0x800 minimum for three bytes.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

std::string printableUtf8(std::string_view raw) {
  std::string text;
  for (std::size_t i = 0; i < raw.size();) {
    auto [c, n] = decodeUtf8(raw.substr(i));
    if (n == 0) {
      text += kReplacementUtf8;
      // Only one byte is given up, so a valid character right after it is still found.
      i += 1;
      continue;
    }
    if (c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0)) text.append(raw.substr(i, n));
    i += n;
  }
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(' ') + 1 - begin);
}

}  // namespace nubo
