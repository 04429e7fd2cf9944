/*
 * Converts bytes to base64 text and back. Both directions work in 24-bit groups: three bytes
 * become four 6-bit indexes into kAlphabet, and decoding reverses this through kTable, which is
 * built from the same alphabet at compile time. The decoder returns bytes only once the whole
 * input has been accepted.
 */
#include "core/base64.h"

#include <array>

namespace nubo {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> t{};
  // -1 marks bytes outside the alphabet; zero could not, as it is the value of 'A'.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte gives two characters and "==", two give three and "=". "foob" ends in
  // "Yg==": its last byte 0x62 splits into 011000 and, filled with zeros, 100000.
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, std::string* error) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  int n = 0;
  int pad = 0;
  std::size_t inputPos = 0;
  auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    // After a '=' only another may complete the quantum: "Zm9vYg=x" fails at position 7. Positions
    // do not count skipped line breaks.
    if (pad > 0 && c != '=') return fail(inputPos);
    if (c == '=') {
      // Padding may only fill the last one or two places of a quantum.
      if (n < 2) return fail(inputPos);
      ++pad;
      quad[n++] = 0;
    } else {
      int v = kTable[static_cast<unsigned char>(c)];
      if (v < 0) return fail(inputPos);
      quad[n++] = v;
    }
    ++inputPos;
    if (n == 4) {
      unsigned v = quad[0] << 18 | quad[1] << 12 | quad[2] << 6 | quad[3];
      out.push_back(static_cast<char>(v >> 16 & 0xff));
      // Each '=' stands for one absent byte, so with pad at 2 only the top byte is output.
      if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xff));
      if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
      n = 0;
      if (pad > 0) {
        // Nothing but line breaks may follow the padding.
        for (std::size_t k = i + 1; k < text.size(); ++k) {
          if (text[k] != '\n' && text[k] != '\r') return fail(inputPos);
        }
        return out;
      }
    }
  }
  // Leftover characters mean an incomplete quantum: "Zm9vYg" ends with n at 2.
  if (n != 0) return fail(inputPos);
  return out;
}

}  // namespace nubo
