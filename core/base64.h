// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubo {

std::string base64Encode(std::string_view bytes);

// Strict decoding: padding required, no foreign characters (line breaks are skipped, as
// wrapped base64 carries them). Returns nullopt and an error text on failure.
std::optional<std::string> base64Decode(std::string_view text, std::string* error = nullptr);

}  // namespace nubo
