/*
 * Checks the request and reply helpers without a network: each test builds an HttpRequest by hand,
 * calls the helper and compares the result. Most are tables whose rows carry a name, put into the
 * failure message by SCOPED_TRACE. The rows pin the edge cases that callers depend on, such as
 * bodies at the size limit, repeated fields and absolute targets.
 */
#include "panel/http_message.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(ReadJSONBody, UsesOnlyAnObjectThatEndsWithinTheLimit) {
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    // Zero stands for every kind of refusal, since readJSONBody answers them all with an empty
    // object.
    std::size_t members;
  };
  // 70,011 bytes in all, so its closing quote and brace lie beyond the 65,536 that are read.
  std::string big = "{\"code\":\"" + std::string(70000, '1') + "\"}";
  // The object takes only the first 17 bytes; the spaces run past the limit, so the junk is never
  // reached.
  std::string padded = "{\"code\":\"123456\"}" + std::string(80000, ' ') + "junk";
  // The overlong rows are cut to kMaxBodyBytes + 1 and marked truncated, the form in which the
  // server hands over a long body.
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
  // Looked up in lower case on purpose: reply headers match in any case as well.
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
  // The parameter t occurs twice: the first one counts, and its %2F is decoded to a slash.
  r.query = "a=1&t=ab%2Fc&t=second";
  EXPECT_EQ("ab/c", r.queryParam("t"));
  EXPECT_EQ("", r.queryParam("missing"));
}

TEST(SetTarget, AbsoluteFormGivesItsPathAndItsAuthorityAsTheHost) {
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string path, query, host;
    // Counted apart from the value, because header() shows only the first Host and would miss a
    // second one left behind.
    std::size_t hostFields;
  };
  // In the absolute form row the authority must displace "evil.com". With two Host fields nothing
  // is replaced, so the first, "a", is still what header() gives.
  const Case cases[] = {
      {"origin form", "/api/events?t=ab", {{"Host", "h:1"}}, "/api/events", "t=ab", "h:1", 1},
      {"absolute form",
       "http://127.0.0.1:17321/api/state",
       {{"host", "evil.com"}},
       "/api/state",
       "",
       "127.0.0.1:17321",
       1},
      {"no path", "http://localhost:17321", {}, "/", "", "localhost:17321", 1},
      {"query without path", "HTTPS://h:1?t=x", {{"Host", "h:1"}}, "/", "t=x", "h:1", 1},
      {"user name stays in the authority", "http://me@h:1/", {}, "/", "", "me@h:1", 1},
      {"two Host fields are left to refuse",
       "http://h:1/",
       {{"Host", "a"}, {"Host", "b"}},
       "/",
       "",
       "a",
       2},
      {"other scheme is a path", "ftp://h:1/x", {{"Host", "h:1"}}, "ftp://h:1/x", "", "h:1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.headers = c.headers;
    setTarget(r, c.target);
    // The target keeps its full text even when the path is taken from an absolute form.
    EXPECT_EQ(c.target, r.target);
    EXPECT_EQ(c.path, r.path);
    EXPECT_EQ(c.query, r.query);
    EXPECT_EQ(c.host, r.header("Host"));
    std::size_t hosts = 0;
    // Each comparison adds 0 or 1. Two spellings are enough, as the rows use "Host" and "host" and
    // setTarget adds "Host".
    for (const auto& [name, value] : r.headers) hosts += name == "Host" || name == "host";
    EXPECT_EQ(c.hostFields, hosts);
  }
}

// Repeated Host or Origin fields and a coding list with nothing in it are refused as bad (400);
// any coding but chunked alone is one the server does not decode (501).
TEST(HeaderRefusal, RepeatedHostOrOriginAndCodingsOtherThanChunkedAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: served
  };
  // The rows tell apart a list that names nothing (400) from one that names something other than a
  // single chunked (501). "chunked;x=1" falls in the second group because the whole element is
  // compared, parameter included.
  const Case cases[] = {
      {"plain", {{"Host", "h"}, {"Origin", "http://h"}}, 0},
      {"two Host fields", {{"Host", "h"}, {"host", "h"}}, 400},
      {"two Origin fields", {{"Origin", "http://h"}, {"ORIGIN", ""}}, 400},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, 0},
      {"chunked in capitals", {{"Transfer-Encoding", "Chunked"}}, 0},
      {"chunked then empty elements", {{"Transfer-Encoding", "chunked, ,"}}, 0},
      {"empty", {{"Transfer-Encoding", ""}}, 400},
      {"only commas", {{"Transfer-Encoding", " , "}}, 400},
      {"identity then chunked", {{"Transfer-Encoding", "identity, chunked"}}, 501},
      {"gzip then chunked", {{"Transfer-Encoding", "gzip ,\tChunked"}}, 501},
      {"gzip and chunked in two fields",
       {{"Transfer-Encoding", "gzip"}, {"transfer-encoding", "chunked"}},
       501},
      {"chunked twice", {{"Transfer-Encoding", "chunked, chunked"}}, 501},
      {"gzip", {{"Transfer-Encoding", "gzip"}}, 501},
      {"chunked not last", {{"Transfer-Encoding", "chunked, gzip"}}, 501},
      {"chunked with a parameter", {{"Transfer-Encoding", "chunked;x=1"}}, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.headers = c.headers;
    auto refusal = headerRefusal(r);
    // A mismatch ends the test here, and served rows are skipped next, so refusal holds a value
    // wherever it is dereferenced below.
    ASSERT_EQ(c.status != 0, refusal.has_value());
    if (!refusal) continue;
    EXPECT_EQ(c.status, refusal->status);
    EXPECT_EQ(c.status == 501 ? "codificación no admitida\n" : "petición no válida\n",
              refusal->body);
  }
}

}  // namespace
}  // namespace nubo
