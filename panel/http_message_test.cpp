#include "panel/http_message.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(ReadJSONBody, UsesOnlyAnObjectThatEndsWithinTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    std::size_t members;
  };
  std::string big = "{\"code\":\"" + std::string(70000, '1') + "\"}";
  std::string padded = "{\"code\":\"123456\"}" + std::string(80000, ' ') + "junk";
  const Case cases[] = {
      {"object", R"({"code":"123456"})", false, 1},
      {"object then junk", R"({"code":"123456"} trailing {)", false, 1},
      {"object then a long tail", padded.substr(0, kMaxBodyBytes + 1), true, 1},
      {"empty", "", false, 0},
      {"not json", "code=123456", false, 0},
      {"null", "null", false, 0},
      {"array", "[1,2]", false, 0},
      {"bare number", "123456", false, 0},
      {"object longer than the limit", big.substr(0, kMaxBodyBytes + 1), true, 0},
      {"unfinished object", R"({"code":"12)", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.body = c.body;
    r.bodyTruncated = c.truncated;
    EXPECT_EQ(c.members, readJSONBody(r).size());
  }
}

TEST(ReplyJSON, ShapesOfTheThreeReplies) {
  HttpResponse ok = replyJSON(Error());
  EXPECT_EQ(200, ok.status);
  EXPECT_EQ("{\"ok\":true}\n", ok.body);
  EXPECT_EQ("application/json", ok.header("content-type"));
  EXPECT_EQ("no-store", ok.header("Cache-Control"));

  HttpResponse err = replyJSON(R"({"ignored":1})", Error::msg("no <hay> papel"));
  EXPECT_EQ(400, err.status);
  EXPECT_EQ("{\"error\":\"no \\u003chay\\u003e papel\"}\n", err.body);

  HttpResponse value = replyJSON(R"({"target":"/dev/usb/lp0"})", Error());
  EXPECT_EQ("{\"target\":\"/dev/usb/lp0\"}\n", value.body);

  HttpResponse refusal = plainRefusal(403, "token no válido");
  EXPECT_EQ(403, refusal.status);
  EXPECT_EQ("token no válido\n", refusal.body);
  EXPECT_EQ("text/plain; charset=utf-8", refusal.header("Content-Type"));
  EXPECT_EQ("nosniff", refusal.header("X-Content-Type-Options"));
}

TEST(HttpRequest, HeadersMatchInAnyCaseAndFirstValueCounts) {
  HttpRequest r;
  r.headers = {{"x-nubo-token", "first"}, {"X-Nubo-Token", "second"}};
  EXPECT_EQ("first", r.header("X-Nubo-Token"));
  EXPECT_TRUE(r.hasHeader("X-NUBO-TOKEN"));
  EXPECT_EQ("", r.header("Origin"));
  r.query = "a=1&t=ab%2Fc&t=second";
  EXPECT_EQ("ab/c", r.queryParam("t"));
  EXPECT_EQ("", r.queryParam("missing"));
}

}  // namespace
}  // namespace nubo
