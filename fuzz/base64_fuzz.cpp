// Base64 as the agent meets it: job payloads from the service and the token in the configuration
// file. Any bytes encode to text that decodes back to them, also with the line breaks of wrapped
// base64 in it; any text that decodes is a whole number of padded quanta of the standard
// alphabet, and encoding what it gave produces text of the same length that decodes to the same
// bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "core/base64.h"

namespace {

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The input as bytes to encode.
  const std::string encoded = nubo::base64Encode(bytes);
  if (encoded.size() != (size + 2) / 3 * 4) broken("encoded length", shown(bytes));
  for (char c : encoded) {
    if (!inAlphabet(c)) broken("encoded text outside the alphabet", shown(encoded));
  }
  std::string error;
  auto back = nubo::base64Decode(encoded, &error);
  if (!back) broken("encoded text does not decode", shown(bytes) + "\n" + error);
  if (*back != bytes) broken("encoded text decodes to other bytes", shown(bytes));

  std::string wrapped;
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    wrapped.append(encoded, i, 76);
    wrapped += "\r\n";
  }
  auto unwrapped = nubo::base64Decode(wrapped);
  if (!unwrapped || *unwrapped != bytes) broken("wrapped base64 does not decode", shown(wrapped));

  // The input as text to decode.
  auto decoded = nubo::base64Decode(bytes, &error);
  if (!decoded) {
    if (error.empty()) broken("a failed decoding without an error text", shown(bytes));
    return 0;
  }
  std::string plain;
  for (char c : bytes) {
    if (c == '\r' || c == '\n') continue;
    if (!inAlphabet(c)) broken("decoded text holding a foreign character", shown(bytes));
    plain.push_back(c);
  }
  if (plain.size() % 4 != 0) broken("decoded text that is not whole quanta", shown(bytes));
  const std::string again = nubo::base64Encode(*decoded);
  if (again.size() != plain.size()) {
    broken("decoded bytes encode to text of another length", shown(bytes) + " -> " + shown(again));
  }
  auto twice = nubo::base64Decode(again);
  if (!twice || *twice != *decoded) broken("decoded bytes do not come back", shown(bytes));
  return 0;
}
