// The one JSON writer of the agent. Every JSON text the agent emits (configuration file, state
// snapshot, panel replies, service requests) goes through it, because the output has to keep
// members in the order the caller writes them, escape <, > and & (so a snapshot can sit inside
// the page's script), and lay out the configuration file in its indented form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nubo {

class JsonWriter {
 public:
  enum class Layout { Compact, Indented };

  explicit JsonWriter(Layout layout = Layout::Compact) : layout_(layout) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();

  // The name of the next member; must be followed by exactly one value.
  JsonWriter& key(std::string_view name);

  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
  JsonWriter& value(bool b);
  JsonWriter& value(int64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(double d);  // non-finite values are written as null
  JsonWriter& null();
  // Inserts already encoded JSON as one value.
  JsonWriter& raw(std::string_view json);

  // Shorthands for one member.
  template <typename T>
  JsonWriter& member(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);

  struct Level {
    bool isObject;
    bool empty = true;
  };

  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// A JSON string literal, quotes included, with the writer's escaping rules.
std::string jsonQuote(std::string_view text);

}  // namespace nubo
