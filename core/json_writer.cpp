/*
 * Builds JSON text by appending straight to one string, with no tree in between. Values, keys and
 * opening brackets first pass through beforeValue, which settles the comma and line break from the
 * innermost Level on stack_ and from afterKey_. Opening calls push a Level and closing calls pop
 * it, so the two have to pair up. Keys, string values and jsonQuote share one escaping routine.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/utf8.h"

namespace nubo {

namespace {

const char kJsonHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kJsonHex[c >> 4]);
            out.push_back(kJsonHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s.substr(i));
    if (len == 0) {
      // Invalid byte: written as U+FFFD so the output stays valid JSON.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators raw, but older JavaScript ends a line at them inside a
    // string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// A value right after its key takes no comma or line break, because key() already wrote them for
// the whole member. At the top level, with stack_ empty, nothing is added.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  if (layout_ == Layout::Indented) newline(stack_.size());
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  bool empty = stack_.back().empty;
  // The flag is read before the pop destroys it, and the pop comes before newline so that the
  // brace lines up with the enclosing level. An empty object stays {}.
  stack_.pop_back();
  if (layout_ == Layout::Indented && !empty) newline(stack_.size());
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (layout_ == Layout::Indented && !empty) newline(stack_.size());
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  beforeValue();
  appendEscaped(out_, name);
  out_.push_back(':');
  if (layout_ == Layout::Indented) out_.push_back(' ');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  beforeValue();
  appendEscaped(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::value(double d) {
  beforeValue();
  // JSON has no NaN or infinity.
  if (!std::isfinite(d)) {
    out_ += "null";
    return *this;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, so
  // 1.0 comes out as 1.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // The text is copied unparsed and keeps its own whitespace, even in the indented layout.
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace nubo
