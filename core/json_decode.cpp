#include "core/json_decode.h"

#include <boost/json/parse.hpp>

#include "core/ascii.h"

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

}  // namespace

Error parseJSON(std::string_view body, json::value& out) {
  boost::system::error_code ec;
  out = json::parse(body, ec);
  if (ec) return Error::msg(ec.message());
  return {};
}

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

Error decodeValue(const json::value& v, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return decodeValueTypeError(v, name, "texto");
  out = std::string(v.get_string());
  return {};
}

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
