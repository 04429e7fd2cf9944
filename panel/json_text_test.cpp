/*
 * Holds three JSON entry points to one rule: broken UTF-8 and lone surrogate escapes inside
 * strings become U+FFFD, while any other malformed JSON is refused. kReaders hides the differences
 * between the entry points behind one function from body to name. The table tests run every row
 * through every reader, so a new row covers all three. The last test covers object keys, through
 * the panel body alone.
 */
#include "core/json_decode.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "panel/http_message.h"
#include "core/json_writer.h"

namespace nubo {
namespace {

namespace json = boost::json;

// The three places where outside JSON comes in: a service reply, config.json and a panel
// request body. Each reads {"name": <literal>} and gives back the name, or nothing on failure.
struct Reader {
  const char* name;
  std::function<std::optional<std::string>(const std::string& body)> read;
};

// An empty optional means the body was refused; an empty string would be a name that was read.
const Reader kReaders[] = {
    {"service reply",
     [](const std::string& body) -> std::optional<std::string> {
       std::string out;
       Error e = decodeBody(
           body, [&](const json::value& v) { return decodeObject(v, {field("name", out)}); });
       if (e) return std::nullopt;
       return out;
     }},
    {"configuration",
     [](const std::string& body) -> std::optional<std::string> {
       // Works on a copy and swaps the 6 characters of "name" with its quotes. Each body must
       // contain that quoted key, or find gives npos and replace throws.
       std::string text = body;
       // The same member under a key of the file.
       text.replace(text.find("\"name\""), 6, "\"org_name\"");
       Config c;
       if (decodeConfig(text, c)) return std::nullopt;
       return c.OrgName;
     }},
    {"panel body",
     [](const std::string& body) -> std::optional<std::string> {
       HttpRequest r;
       r.body = body;
       json::object o = readJSONBody(r);
       const json::value* v = o.if_contains("name");
       // readJSONBody reports bad input as an empty object, so a refused body shows up here as a
       // missing member.
       if (!v || !v->is_string()) return std::nullopt;
       return std::string(v->get_string());
     }},
};

const std::string kR = "\xef\xbf\xbd";  // U+FFFD
// U+1F600. Its escaped form is the pair D83D DE00: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
const std::string kEmoji = "\xf0\x9f\x98\x80";

TEST(JsonText, BadUtf8InStringsBecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string literal;  // between the quotes, as sent
    std::string want;
    bool raw = false;  // no escapes: the writer must replace it the same way
  };
  // Bad UTF-8 costs one replacement character per byte, not per sequence: E2 82 before "z" gives
  // two, and F4 90 80 80, which would be 0x110000, gives four. An unpaired escape gives one, and
  // what follows it is still read by itself. The first literal is split after \xad because the "a"
  // would otherwise be taken as another hex digit.
  const Case cases[] = {
      {"valid text unchanged",
       "Panader\xc3\xad"
       "a \xe2\x82\xac " +
           kEmoji,
       "Panader\xc3\xad"
       "a \xe2\x82\xac " +
           kEmoji,
       true},
      {"escaped pair is one character", "\\ud83d\\ude00", kEmoji},
      {"escaped pair in capitals", "\\uD83D\\uDE00", kEmoji},
      {"emoji cut after its high half", "caf\\u00e9 \\ud83d", "caf\xc3\xa9 " + kR},
      {"high half then another escape", "\\ud83d\\u0041", kR + "A"},
      {"high half then text", "\\ud83dabc", kR + "abc"},
      {"two high halves then a pair", "\\ud83d\\ud83d\\ude00", kR + kEmoji},
      {"high half then an escaped backslash", "\\ud83d\\\\", kR + "\\"},
      {"lone low half", "a\\ude00b", "a" + kR + "b"},
      {"low half before a high half", "\\ude00\\ud83d", kR + kR},
      {"escaped backslash before u is no escape", "\\\\ud83d", "\\ud83d"},
      {"escaped quote then a bad byte", "\\\"\xff", "\"" + kR},
      {"escaped nul kept", "a\\u0000b", std::string("a\0b", 3)},
      {"stray continuation byte", "a\x80z", "a" + kR + "z", true},
      {"bytes that never start a sequence", "\xff\xfe", kR + kR, true},
      {"sequence cut short", "\xe2\x82z", kR + kR + "z", true},
      {"sequence cut by the closing quote", "\xf0\x9f\x98", kR + kR + kR, true},
      {"lead byte then ascii", "\xc3(", kR + "(", true},
      {"overlong slash", "\xc0\xaf", kR + kR, true},
      {"overlong three-byte form", "\xe0\x80\xaf", kR + kR + kR, true},
      {"surrogate written in UTF-8", "\xed\xa0\xbd", kR + kR + kR, true},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", kR + kR + kR + kR, true},
      {"five-byte form", "\xf8\x88\x80\x80\x80", kR + kR + kR + kR + kR, true},
      {"replacement character itself kept", kR, kR, true},
  };
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto got = reader.read("{\"name\":\"" + c.literal + "\"}");
      // The fallback text equals no expected value, so a refused body fails the comparison and
      // shows as such in the output.
      EXPECT_EQ(c.want, got.value_or("(not read)"));
      // Rows with escapes are left out, because jsonQuote takes the literal as plain text and
      // would quote its backslashes.
      if (c.raw) {
        // What the writer makes of the same bytes reads back as the same text.
        auto written = reader.read("{\"name\":" + jsonQuote(c.literal) + "}");
        EXPECT_EQ(c.want, written.value_or("(not read)"));
      }
    }
  }
}

TEST(JsonText, EverythingElseStaysStrict) {
  struct Case {
    const char* name;
    std::string body;
  };
  // Several rows put a fault beside something that is repaired, such as a high half before a short
  // escape or a bad byte in an unclosed string. The repair must not make such a body acceptable.
  const Case cases[] = {
      {"control character in a string", "{\"name\":\"a\x01z\"}"},
      {"unknown escape", R"({"name":"\x41"})"},
      {"short unicode escape", R"({"name":"\u12"})"},
      {"high half then a short escape", R"({"name":"\ud83d\u12"})"},
      {"high half then a bad escape", R"({"name":"\ud83d\q"})"},
      {"bad byte outside a string", "{\"name\":\xff\"x\"}"},
      {"bad byte as a key's quote", "{\xff\"name\":\"x\"}"},
      {"string never closed", "{\"name\":\"\xff"},
      {"escape at the very end", "{\"name\":\"\\"},
  };
  for (const Reader& reader : kReaders) {
    SCOPED_TRACE(reader.name);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_FALSE(reader.read(c.body).has_value());
    }
  }
}

TEST(JsonText, KeysAreRepairedLikeValues) {
  HttpRequest r;
  // One key holds a raw bad byte and the other a lone high half as an escape, so both kinds of
  // repair are tried on keys.
  r.body = "{\"na\xffme\":\"x\",\"\\ud83d\":1}";
  json::object o = readJSONBody(r);
  EXPECT_TRUE(o.contains("na" + kR + "me"));
  EXPECT_TRUE(o.contains(kR));
}

}  // namespace
}  // namespace nubo
