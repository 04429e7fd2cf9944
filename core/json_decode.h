// Decoding of JSON text (the configuration file, the service's replies) into plain records.
//
// Decoding is lenient where that is harmless (the service adds members over time, people edit
// the configuration by hand) and strict where a wrong value would be acted on: member names
// match without regard to letter case, unknown members are ignored, null leaves a field as it
// was, and a value of the wrong JSON type is an error. Integers must be written as integers that
// fit in 64 bits.
//
//   PairReply r;
//   Error e = decodeBody(body, [&](const boost::json::value& v) {
//     return decodeObject(v, {field("token", r.Token),
//                             {"agent", [&](const boost::json::value& a) {
//                                return decodeObject(a, {field("id", r.Agent.ID)});
//                              }}});
//   });
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nubo {

// The JSON text with its strings (keys too) made valid the way the writer makes text valid: each
// byte that does not start a valid UTF-8 sequence, and each \u escape of a surrogate that is not
// the first or second half of an escaped pair, becomes one U+FFFD. A service that cuts an emoji
// in half, or a file edited in another encoding, then costs a character instead of the whole
// text. Nothing outside strings changes, so the parser still refuses everything else it refuses.
// Returns text itself when nothing needed repair, else a view of storage.
std::string_view repairJsonStrings(std::string_view text, std::string& storage);

// Parses body as exactly one JSON value, its strings repaired as above; whitespace around it is
// allowed, anything else is not.
Error parseJSON(std::string_view body, boost::json::value& out);

// The value of the last member whose name matches key without regard to letter case, as
// decodeObject would take it; null when there is none.
const boost::json::value* findMember(const boost::json::object& object, std::string_view key);

// The error for a value of the wrong type; want is the Spanish name of the expected type.
Error decodeValueTypeError(const boost::json::value& v, std::string_view name,
                           std::string_view want);

Error decodeValue(const boost::json::value& v, std::string_view name, std::string& out);
Error decodeValue(const boost::json::value& v, std::string_view name, int64_t& out);
Error decodeValue(const boost::json::value& v, std::string_view name, bool& out);

// null empties the optional; any other value must decode as T.
template <typename T>
Error decodeValue(const boost::json::value& v, std::string_view name, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (Error e = decodeValue(v, name, value)) return e;
  out = std::move(value);
  return {};
}

struct JsonField {
  std::string_view name;
  std::function<Error(const boost::json::value&)> decode;
};

// A field that decodes straight into out.
template <typename T>
JsonField field(std::string_view name, T& out) {
  return {name, [name, &out](const boost::json::value& v) { return decodeValue(v, name, out); }};
}

// Decodes the members of an object into the given fields, in the order the members come, so a
// later member for the same field wins; a member goes to the field of its exact name, else to
// one that differs only in letter case. The first failure ends it. null changes nothing; any other
// non-object is an error.
Error decodeObject(const boost::json::value& v, std::string_view name,
                   std::initializer_list<JsonField> fields);
inline Error decodeObject(const boost::json::value& v, std::initializer_list<JsonField> fields) {
  return decodeObject(v, "", fields);
}

// Replaces out with the array's elements, each made by each(element, T&). null empties out.
template <typename T, typename Each>
Error decodeArray(const boost::json::value& v, std::string_view name, std::vector<T>& out,
                  Each each) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return decodeValueTypeError(v, name, "lista");
  for (const boost::json::value& element : v.get_array()) {
    T item{};
    if (Error e = each(element, item)) return e;
    out.push_back(std::move(item));
  }
  return {};
}

// Parses body and hands the value to fn.
template <typename Fn>
Error decodeBody(std::string_view body, Fn&& fn) {
  boost::json::value v;
  if (Error e = parseJSON(body, v)) return e;
  return fn(static_cast<const boost::json::value&>(v));
}

}  // namespace nubo
