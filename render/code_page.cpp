#include "render/code_page.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>  // std::call_once

namespace nubo {

namespace {

struct Table {
  int number;
  std::string_view name;
  const char* iconvName;
};

// ESC t numbers as the printers' manuals give them.
constexpr Table kTables[] = {
    {0, "PC437", "CP437"},     {2, "PC850", "CP850"},
    {3, "PC860", "CP860"},     {4, "PC863", "CP863"},
    {5, "PC865", "CP865"},     {16, "WPC1252", "CP1252"},
    {17, "PC866", "CP866"},    {18, "PC852", "CP852"},
    {19, "PC858", "CP858"},    {40, "ISO8859-15", "ISO-8859-15"},
    {45, "WPC1250", "CP1250"},
};

constexpr char32_t kReplacement = 0xFFFD;

// Converts bytes of charset to one UTF-32 character; kReplacement when iconv refuses them.
char32_t convertOne(iconv_t cd, const char* bytes, std::size_t n) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh shift state for each character
  char in[4];
  std::memcpy(in, bytes, n);
  char32_t out[2] = {};
  char* inPtr = in;
  char* outPtr = reinterpret_cast<char*>(out);
  std::size_t inLeft = n, outLeft = sizeof out;
  if (iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<std::size_t>(-1) ||
      inLeft != 0 || outLeft != sizeof out - sizeof(char32_t)) {
    return kReplacement;
  }
  return out[0];
}

using Upper = std::array<char32_t, 128>;

// The upper half of each known table, converted on its first use (opening a converter loads
// its module, so only the tables a ticket uses are loaded).
const Upper* upperHalf(int table) {
  static std::array<Upper, std::size(kTables)> halves;
  static std::array<std::once_flag, std::size(kTables)> once;
  for (std::size_t t = 0; t < std::size(kTables); ++t) {
    if (kTables[t].number != table) continue;
    std::call_once(once[t], [t] {
      halves[t].fill(kReplacement);
      iconv_t cd = iconv_open("UTF-32LE", kTables[t].iconvName);
      if (cd == reinterpret_cast<iconv_t>(-1)) return;
      for (int b = 0x80; b < 0x100; ++b) {
        const char byte = static_cast<char>(b);
        halves[t][b - 0x80] = convertOne(cd, &byte, 1);
      }
      iconv_close(cd);
    });
    return &halves[t];
  }
  return nullptr;
}

}  // namespace

std::string_view codePageName(int table) {
  for (const Table& t : kTables) {
    if (t.number == table) return t.name;
  }
  return {};
}

char32_t codePageCharacter(int table, unsigned char b) {
  if (b < 0x80) return b;
  const Upper* upper = upperHalf(table);
  return upper ? (*upper)[b - 0x80] : 0;
}

char32_t internationalCharacter(int set, unsigned char b) {
  static constexpr std::string_view kPlaces = "#$@[\\]^`{|}~";
  // The twelve replacements of each set, in the order of kPlaces (ESC R 0 to 13).
  static constexpr std::u32string_view kSets[] = {
      U"#$@[\\]^`{|}~",  // 0 USA
      U"#$à°ç§^`éùè¨",   // 1 France
      U"#$§ÄÖÜ^`äöüß",   // 2 Germany
      U"£$@[\\]^`{|}~",  // 3 United Kingdom
      U"#$@ÆØÅ^`æøå~",   // 4 Denmark I
      U"#¤ÉÄÖÅÜéäöåü",   // 5 Sweden
      U"#$@°\\é^ùàòèì",  // 6 Italy
      U"₧$@¡Ñ¿^`¨ñ}~",   // 7 Spain I
      U"#$@[¥]^`{|}~",   // 8 Japan
      U"#¤ÉÆØÅÜéæøåü",   // 9 Norway
      U"#$ÉÆØÅÜéæøåü",   // 10 Denmark II
      U"#$á¡Ñ¿é`íñóú",   // 11 Spain II
      U"#$á¡Ñ¿éüíñóú",   // 12 Latin America
      U"#$@[₩]^`{|}~",   // 13 Korea
  };
  const std::size_t place = kPlaces.find(static_cast<char>(b));
  if (place == std::string_view::npos || set < 0 || set >= int(std::size(kSets))) return b;
  return kSets[set][place];
}

std::string doubleByteText(unsigned char first, unsigned char second) {
  // A descriptor of its own for each call: these characters are rare, and nothing is shared.
  iconv_t cd = iconv_open("UTF-32LE", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8Of(kReplacement);
  const char bytes[2] = {static_cast<char>(first), static_cast<char>(second)};
  const char32_t code = convertOne(cd, bytes, 2);
  iconv_close(cd);
  return utf8Of(code);
}

std::string utf8Of(char32_t c) {
  std::string out;
  if (c >= 0xD800 && c < 0xE000) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    return utf8Of(kReplacement);
  }
  return out;
}

}  // namespace nubo
