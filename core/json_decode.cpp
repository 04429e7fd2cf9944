/*
 * Turns JSON text into typed values in two stages. parseJSON repairs the strings and lets
 * Boost.JSON build a value tree; decodeObject then walks an object and hands each recognised
 * member to its field's decode function, for which the decodeValue overloads cover text, integers
 * and booleans. Errors travel back as return values, and a failure part-way leaves the fields
 * decoded before it already changed.
 */
#include "core/json_decode.h"

#include <boost/json/parse.hpp>

#include "core/ascii.h"
#include "core/utf8.h"

namespace nubo {

namespace json = boost::json;

namespace {

const char* typeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
    default:
      return "number";
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at pos, or -1 when there is none.
int unicodeEscapeAt(std::string_view s, std::size_t pos) {
  // The length test comes first, so pos may lie at or past the end, as happens when the caller
  // looks for a second half after the last escape.
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    int d = hexDigit(s[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// The -1 of unicodeEscapeAt lies outside both surrogate ranges, so its result can be tested here
// without a separate check.
bool isHighSurrogate(int unit) {
  return unit >= 0xd800 && unit <= 0xdbff;
}
bool isLowSurrogate(int unit) {
  return unit >= 0xdc00 && unit <= 0xdfff;
}

}  // namespace

// Makes one pass and copies lazily: storage is untouched until the first replacement. The result
// views text or storage, so whichever it views must outlive it, and text must not point into
// storage, which is cleared on the first repair.
std::string_view repairJsonStrings(std::string_view text, std::string& storage) {
  bool repaired = false;
  std::size_t copied = 0;  // text before this is in storage, once repairing has started
  // Appends the unchanged stretch since the last repair, then one U+FFFD in place of [from, to).
  // Calls must come in ascending order, since copied only moves forward.
  auto replace = [&](std::size_t from, std::size_t to) {
    if (!repaired) {
      storage.clear();
      storage.reserve(text.size() + 16);
      repaired = true;
    }
    storage.append(text.substr(copied, from - copied));
    storage.append(kReplacementUtf8);
    copied = to;
  };

  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!inString || c == '"') {
      if (c == '"') inString = !inString;
      ++i;
    } else if (c == '\\') {
      int unit = unicodeEscapeAt(text, i);
      if (isHighSurrogate(unit) && isLowSurrogate(unicodeEscapeAt(text, i + 6))) {
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        replace(i, i + 6);
        i += 6;
      } else {
        // Any other escape, good or bad, is the parser's to judge; skipping its second character
        // keeps an escaped quote or backslash inside the string.
        i += unit < 0 ? 2 : 6;
      }
    } else if (c < 0x80) {
      ++i;
    } else if (std::size_t len = decodeUtf8(text.substr(i)).second; len > 0) {
      i += len;
    } else {
      // Advancing a single byte lets a valid character right after the bad byte be recognised.
      replace(i, i + 1);
      ++i;
    }
  }
  if (!repaired) return text;
  storage.append(text.substr(copied));
  return storage;
}

Error parseJSON(std::string_view body, json::value& out) {
  std::string repaired;
  body = repairJsonStrings(body, repaired);
  boost::system::error_code ec;
  // The parsed value owns its strings, so out stays valid after the local repaired buffer is gone.
  out = json::parse(body, ec);
  if (ec) return Error::msg(ec.message());
  return {};
}

// Does not stop at the first match, because the last one wins: with "Token" followed by "token",
// the second is returned. The pointer refers into object and lasts only as long as that member
// does.
const json::value* findMember(const json::object& object, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& member : object) {
    if (equalsIgnoringCase(member.key(), key)) found = &member.value();
  }
  return found;
}

Error decodeValueTypeError(const json::value& v, std::string_view name, std::string_view want) {
  std::string field = name.empty() ? "(raíz)" : std::string(name);
  return Error::msg("no se puede leer " + std::string(typeName(v)) + " como " + std::string(want) +
                    " en el campo " + field);
}

// Like the two overloads below, treats null as success and leaves out as it was, so a default set
// beforehand survives.
Error decodeValue(const json::value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return decodeValueTypeError(v, name, "texto");
  out = std::string(v.get_string());
  return {};
}

// Boost.JSON parses 9223372036854775807 as int64 but 9223372036854775808 as uint64, so the kind
// test is also the range test.
Error decodeValue(const json::value& v, std::string_view name, int64_t& out) {
  if (v.is_null()) return {};
  // Only numbers written as integers that fit: 1.0, 1e2 and 2^63 are refused.
  if (!v.is_int64()) return decodeValueTypeError(v, name, "entero");
  out = v.get_int64();
  return {};
}

Error decodeValue(const json::value& v, std::string_view name, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return decodeValueTypeError(v, name, "booleano");
  out = v.get_bool();
  return {};
}

Error decodeObject(const json::value& v, std::string_view name,
                   std::initializer_list<JsonField> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return decodeValueTypeError(v, name, "objeto");
  for (const auto& member : v.get_object()) {
    const JsonField* match = nullptr;
    // The exact pass covers all fields before letter case is ignored; otherwise, with fields "id"
    // and "ID", a member "ID" would go to the first.
    for (const JsonField& f : fields) {
      if (member.key() == f.name) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const JsonField& f : fields) {
        if (equalsIgnoringCase(member.key(), f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) continue;
    if (Error e = match->decode(member.value())) return e;
  }
  return {};
}

}  // namespace nubo
