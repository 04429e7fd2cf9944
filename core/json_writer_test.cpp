/*
 * Checks the writer's exact output: string escaping through jsonQuote, then nesting and commas,
 * indentation and number formatting through chained JsonWriter calls. The escaping cases are also
 * parsed by Boost.JSON, so that an expected text which is not valid JSON fails too.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nubo {
namespace {

TEST(JsonQuote, EscapesAsTheAgentWritesThem) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "hola", "\"hola\""},
      {"html", "</script><b>&", "\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\""},
      {"slash stays", "a/b", "\"a/b\""},
      {"quotes and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"controls", "\n\r\t\x01\x1f", "\"\\n\\r\\t\\u0001\\u001f\""},
      {"non-ascii stays", "Panadería Núñez €", "\"Panadería Núñez €\""},
      {"line separators", "a\u2028b\u2029c", "\"a\\u2028b\\u2029c\""},
      {"invalid utf-8", std::string("a\xff\xc3(b", 5), "\"a\\ufffd\\ufffd(b\""},
      {"truncated sequence", std::string("\xe2\x82", 2), "\"\\ufffd\\ufffd\""},
      {"surrogate encoded", std::string("\xed\xa0\x80", 3), "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string quoted = jsonQuote(c.in);
    EXPECT_EQ(c.out, quoted);
    // Whatever goes in, the output parses as JSON.
    boost::system::error_code ec;
    boost::json::parse(quoted, ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

TEST(JsonWriter, CompactKeepsOrderAndNests) {
  JsonWriter w;
  w.beginObject().member("z", 1).member("a", true).key("list").beginArray();
  w.value("x").null().beginObject().endObject().endArray();
  // The number is -(2^53 + 1), which a double cannot hold, so a detour through double would change
  // its last digit.
  w.key("empty").beginArray().endArray().member("n", int64_t{-9007199254740993}).endObject();
  EXPECT_EQ(R"({"z":1,"a":true,"list":["x",null,{}],"empty":[],"n":-9007199254740993})", w.str());
}

TEST(JsonWriter, IndentedLayout) {
  JsonWriter w(JsonWriter::Layout::Indented);
  w.beginObject().member("a", "b").key("list").beginArray();
  w.beginObject().member("at", "t").member("reason", "r").endObject();
  // The empty array must close on its own line as [], while the filled one breaks before its
  // bracket.
  w.endArray().key("e").beginArray().endArray().endObject();
  EXPECT_EQ(
      "{\n"
      "  \"a\": \"b\",\n"
      "  \"list\": [\n"
      "    {\n"
      "      \"at\": \"t\",\n"
      "      \"reason\": \"r\"\n"
      "    }\n"
      "  ],\n"
      "  \"e\": []\n"
      "}",
      w.str());
}

TEST(JsonWriter, DoublesAreValidJson) {
  JsonWriter w;
  // NaN still counts as an element, so it gets its comma before null.
  w.beginArray().value(1.5).value(1.0).value(1e300).value(std::nan("")).endArray();
  EXPECT_EQ("[1.5,1,1e+300,null]", w.str());
}

}  // namespace
}  // namespace nubo
