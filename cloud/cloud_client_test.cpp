/*
 * Runs the free functions around the HTTP client over tables of cases, and CloudLink::call over
 * inputs that fail before any reply. The table tests use no network. The fixture at the end builds
 * an App from a base URL and a token and calls through the process-wide client; its tests tell
 * from the error's kind or text which step stopped the request.
 */
#include "cloud/cloud_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>

#include "cloud/cloud_link.h"
#include "core/app.h"

namespace nubo {
namespace {

// The path brings its own leading slash, so a slash left on the base would be doubled. Slashes
// inside the base stay: "/base/" loses only its last one.
TEST(JoinURL, TrailingSlashesOfTheBaseAreDropped) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"https://velanu.example", "https://velanu.example/api/pos-agent/status"},
      {"https://velanu.example/", "https://velanu.example/api/pos-agent/status"},
      {"https://velanu.example//", "https://velanu.example/api/pos-agent/status"},
      {"http://127.0.0.1:8080/base/", "http://127.0.0.1:8080/base/api/pos-agent/status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(joinURL(c.base, "/api/pos-agent/status"), c.want);
  }
}

// The service's text counts only when the whole body parses as an object whose "error" is a
// non-empty string. With {"error":"x"} y the trailing y spoils the parse, so the result is "Velanu
// respondió 400", not "x".
TEST(ReplyOutcome, FailingStatuses) {
  struct Case {
    const char* name;
    long status;
    const char* body;
    bool sentToken;
    const char* want;
  } cases[] = {
      {"401 with our token", 401, R"({"error":"token revocado"})", true, "desvinculado"},
      {"401 without a token shows the service's text", 401, R"({"error":"Código no válido"})",
       false, "Código no válido"},
      {"401 without a token or text", 401, "", false, "Velanu respondió 401"},
      {"502 with an HTML page", 502, "<html><body>Bad Gateway</body></html>", true,
       "Velanu respondió 502"},
      {"error as a number", 500, R"({"error":42})", true, "Velanu respondió 500"},
      {"error as an object", 500, R"({"error":{"text":"x"}})", true, "Velanu respondió 500"},
      {"error as null", 503, R"({"error":null})", true, "Velanu respondió 503"},
      {"error empty", 400, R"({"error":""})", true, "Velanu respondió 400"},
      {"error as a list", 400, R"({"error":["x"]})", true, "Velanu respondió 400"},
      {"error as true", 400, R"({"error":true})", true, "Velanu respondió 400"},
      {"error in other letter case", 400, R"({"Error":"fallo"})", true, "fallo"},
      {"body a list", 400, R"([{"error":"x"}])", true, "Velanu respondió 400"},
      {"body with trailing bytes", 400, R"({"error":"x"} y)", true, "Velanu respondió 400"},
      {"body cut short", 400, R"({"error":"x")", true, "Velanu respondió 400"},
      {"300 is no success", 300, "", true, "Velanu respondió 300"},
      {"404 with text", 404, R"({"error":"no existe","code":7})", false, "no existe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool decoded = false;
    Error err = replyOutcome(c.status, c.body, c.sentToken, [&](std::string_view) {
      decoded = true;
      return Error();
    });
    EXPECT_EQ(err.text(), c.want);
    // Only the row with a 401 and a token may be Unpaired. A 401 without a token is an ordinary
    // failure and must not read as a lost pairing.
    EXPECT_EQ(err.kind() == ErrorKind::Unpaired, std::string(c.want) == "desvinculado");
    EXPECT_FALSE(decoded);
  }
}

TEST(ReplyOutcome, SuccessDecodesOnlyWithADestination) {
  std::string seen;
  auto decode = [&](std::string_view body) {
    seen = std::string(body);
    return body.empty() ? Error::msg("vacío") : Error();
  };
  // An Error converts to true when it holds a failure. Without decode the body is not parsed, so
  // text that is not JSON still succeeds.
  EXPECT_FALSE(replyOutcome(200, "not json at all", true, nullptr));
  EXPECT_FALSE(replyOutcome(204, "", true, nullptr));
  // 299 is the last status that counts as success; 300 fails in the table above.
  EXPECT_FALSE(replyOutcome(299, R"({"a":1})", false, decode));
  EXPECT_EQ(seen, R"({"a":1})");
  EXPECT_EQ(replyOutcome(200, "", true, decode).text(), "vacío");
  // The panel says whose reply could not be read; the log keeps the decoder's words.
  EXPECT_EQ(replyOutcome(200, "", true, decode).userText(), "Respuesta de Velanu no válida");
}

TEST(TransportError, EveryFailureReadsInSpanishForThePanel) {
  struct Case {
    CURLcode code;
    const char* shown;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, "No se puede conectar con Velanu"},
      {CURLE_COULDNT_RESOLVE_HOST, "No se puede conectar con Velanu"},
      {CURLE_OPERATION_TIMEDOUT, "Velanu no responde a tiempo"},
      {CURLE_PEER_FAILED_VERIFICATION, "No se puede comprobar que el servidor es Velanu"},
      {CURLE_UNSUPPORTED_PROTOCOL, "La dirección del servidor de Velanu no es válida"},
      {CURLE_TOO_MANY_REDIRECTS, "Respuesta de Velanu no válida"},
      // Rare causes: a general wording, the library's words stay in the log beside it.
      {CURLE_FILESIZE_EXCEEDED, "Fallo de red al hablar con Velanu"},
      {CURLE_AGAIN, "Fallo de red al hablar con Velanu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Error e = transportError(c.code, "raw text");
    EXPECT_EQ(e.text(), "raw text");
    EXPECT_EQ(e.userText(), c.shown);
  }
}

TEST(ValidHeaderValue, RefusesLineBreaksAndControls) {
  EXPECT_TRUE(validHeaderValue("abc.DEF-123_~+/="));
  EXPECT_TRUE(validHeaderValue("with\ttab and spaces"));
  EXPECT_FALSE(validHeaderValue("a\r\nX-Other: 1"));
  EXPECT_FALSE(validHeaderValue("a\nb"));
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end at "a" and pass.
  EXPECT_FALSE(validHeaderValue(std::string("a\0b", 3)));
  EXPECT_FALSE(validHeaderValue("a\x7f"));
}

// The link to a service that is not there: whatever fails, fails before or without a reply.
class CallWithoutService : public ::testing::Test {
 protected:
  Error get(const std::string& base, const std::string& token = "",
            const Context& ctx = Context::background(), const char* path = "/api/pos-agent/jobs") {
    AppSettings settings;
    settings.serverURL = base;
    Config cfg;
    cfg.Token = token;
    App app(settings, cfg);
    CloudLink link(app, cloudClient());
    return link.call(ctx, "GET", path, nullptr);
  }
};

// Each base fails in checkURL, before the client is used: no scheme, a scheme other than http or
// https, a space in the host, and an empty base, which leaves the bare path as the URL.
TEST_F(CallWithoutService, BadBaseURLIsARequestError) {
  const char* bases[] = {"velanu.example", "ftp://127.0.0.1", "http://exa mple.com", ""};
  for (const char* base : bases) {
    SCOPED_TRACE(base);
    Error err = get(base);
    EXPECT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with("URL ")) << err.text();
  }
}

TEST_F(CallWithoutService, RefusedConnectionGivesTheTransportText) {
  // Relies on nothing listening on port 1 of the loopback address.
  Error err = get("http://127.0.0.1:1");
  EXPECT_EQ(err.kind(), ErrorKind::Plain);
  EXPECT_NE(err.text().find("127.0.0.1"), std::string::npos) << err.text();
}

// The address is the one that refuses connections above, so the Cancelled kind shows that the
// ended context wins over the connection failure.
TEST_F(CallWithoutService, EndedContextSendsNothing) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  Error err = get("http://127.0.0.1:1", "", ctx, "/x");
  EXPECT_EQ(err.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(err.text(), kCancelledText);
}

TEST_F(CallWithoutService, TokenThatCannotTravelInAHeader) {
  // The token is checked before the client runs; otherwise the text would be the refused
  // connection's.
  EXPECT_EQ(get("http://127.0.0.1:1", "abc\r\nX-Injected: 1").text(),
            "el token guardado no es válido para enviarlo");
}

}  // namespace
}  // namespace nubo
