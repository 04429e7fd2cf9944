// The panel's routes over real sockets: guard, router, page, assets and the small routes.
#include <atomic>

#include "core/config.h"
#include "core/random_hex.h"
#include "tests/panel/panel_fixture.h"
#include "tests/support/temp_dir.h"

namespace nubo::testing {
namespace {

// Paths are resolved against the NUBO_SOURCE_DIR macro, so the bytes come from the source tree
// whatever directory the test is run in. The assets test compares them with what the server sends.
std::string readSourceFile(const std::string& relative) {
  return test::readWholeFile(std::string(NUBO_SOURCE_DIR) + "/" + relative);
}

// Holds the shape that plain-text refusals share: the message plus one line feed, as UTF-8 text,
// with sniffing turned off. A missing reply ends only this helper, because ASSERT_TRUE returns
// from the function it stands in. The calling test runs on, so a caller that uses the reply itself
// must check it too.
void expectRefusal(const std::optional<RawReply>& r, int status, const std::string& message) {
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, status);
  EXPECT_EQ(r->body, message + "\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

using PanelRoutesTest = PanelServerTest;

// Each row goes through a GET route and a POST route, and passes with 200 or is refused with 403
// and the message of the check that stopped it. The last row fails all three checks and must get
// the host message, which shows that Host is looked at before the others.
TEST_F(PanelRoutesTest, GuardChecksHostThenOriginThenToken) {
  const std::string good = host();
  const std::string local = "localhost:" + std::to_string(port_);
  const std::string token = app().uiToken();
  // Same length as the token and different only in its last character: an 'a' there becomes 'b',
  // and anything else becomes 'a'. The result can therefore never equal the token by chance.
  // back() needs a token that is not empty.
  std::string offByOne = token;
  offByOne.back() = offByOne.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::string host;
    std::vector<std::string> headers;
    std::string refusal;  // empty: the request passes
  };
  // Two rules are easy to miss here. An Origin must name the same host as the request, so a
  // localhost origin sent with host() is refused although both names are accepted as Host. Where
  // the token header is repeated the first one decides, hence the two rows with the same pair in
  // opposite order. An empty Origin passes like an absent one.
  const std::vector<Case> cases = {
      {"all right", good, {"X-Nubo-Token: " + token}, ""},
      {"localhost name", local, {"X-Nubo-Token: " + token, "Origin: http://" + local}, ""},
      {"own origin", good, {"Origin: http://" + good, "X-Nubo-Token: " + token}, ""},
      {"empty origin", good, {"Origin: ", "X-Nubo-Token: " + token}, ""},
      {"lower-case token header", good, {"x-nubo-token: " + token}, ""},
      {"first token counts", good, {"X-Nubo-Token: " + token, "X-Nubo-Token: nope"}, ""},
      {"host in capitals",
       "LOCALHOST:" + std::to_string(port_),
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"host without port", "127.0.0.1", {"X-Nubo-Token: " + token}, "host no permitido"},
      {"host of another port",
       "127.0.0.1:" + std::to_string(port_ + 1),
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"localhost of another port",
       "localhost:" + std::to_string(port_ + 1),
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"rebinding name", "evil.com", {"X-Nubo-Token: " + token}, "host no permitido"},
      {"rebinding name with our port",
       "evil.com:" + std::to_string(port_),
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"name that begins with our address",
       "127.0.0.1.evil.com:" + std::to_string(port_),
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"our address with a trailing dot",
       good + ".",
       {"X-Nubo-Token: " + token},
       "host no permitido"},
      {"no host", "", {"X-Nubo-Token: " + token}, "host no permitido"},
      {"other origin",
       good,
       {"Origin: http://" + local, "X-Nubo-Token: " + token},
       "origen no permitido"},
      {"null origin", good, {"Origin: null", "X-Nubo-Token: " + token}, "origen no permitido"},
      {"https origin",
       good,
       {"Origin: https://" + good, "X-Nubo-Token: " + token},
       "origen no permitido"},
      {"no token", good, {}, "token no válido"},
      {"token off by one", good, {"X-Nubo-Token: " + offByOne}, "token no válido"},
      {"token with a tail", good, {"X-Nubo-Token: " + token + "0"}, "token no válido"},
      {"token of an earlier run", good, {"X-Nubo-Token: " + randomHex(24)}, "token no válido"},
      {"second token does not count",
       good,
       {"X-Nubo-Token: nope", "X-Nubo-Token: " + token},
       "token no válido"},
      {"everything wrong", "evil.example", {"Origin: http://evil.example"}, "host no permitido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [method, path] : {std::pair{"GET", "/api/state"}, std::pair{"POST", "/api/hide"}}) {
      SCOPED_TRACE(path);
      // A new connection for every request keeps a reply left over from one case from being read
      // as the answer to the next.
      Connection conn(port_);
      ASSERT_TRUE(conn.send(rawRequest(method, path, c.host, c.headers)));
      auto r = conn.readReply();
      if (c.refusal.empty()) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
      } else {
        expectRefusal(r, 403, c.refusal);
      }
    }
  }
}

// The requests go through callGuarded so that the guard lets them by and the status seen is the
// router's. A known path with the wrong method gives 405 and lists the right ones in Allow; an
// unknown path gives 404 and no Allow.
TEST_F(PanelRoutesTest, RouterAnswersUnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // Paths have to match exactly. "/api/state/" is not "/api/state", and "/assets/../api/state"
  // must not be folded into "/api/state", which would answer 200. In the escaped rows %2e stands
  // for a dot and %2f for a slash, so they spell "../panel/page.html" under the assets and must
  // end in 404 as well.
  const std::vector<Case> cases = {
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/nothing", 404, ""},
      {"GET", "/api/state/", 404, ""},
      {"GET", "//", 404, ""},
      {"GET", "/assets/../api/state", 404, ""},
      {"GET", "/assets/%2e%2e/panel/page.html", 404, ""},
      {"GET", "/assets/..%2fpanel%2fpage.html", 404, ""},
      {"GET", "/assets/nope.woff2", 404, ""},
      {"GET", "/assets/sora-400.woff2/", 404, ""},
      {"POST", "/", 405, "GET, HEAD"},
      {"DELETE", "/", 405, "GET, HEAD"},
      {"POST", "/api/state", 405, "GET, HEAD"},
      {"GET", "/api/hide", 405, "POST"},
      {"GET", "/internal/show", 405, "POST"},
      {"PUT", "/assets/sora-400.woff2", 405, "GET, HEAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = callGuarded(c.method, c.target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Allow"), c.allow);
  }
}

TEST_F(PanelRoutesTest, PageIsFilledAndCarriesItsHeaders) {
  // The name has to be set before the page is asked for, since the page carries the state as it is
  // at that moment. The closing tag inside the name would end the page's script early if it were
  // written out raw.
  app().updateConfig([&](Config& c) { c.OrgName = "Panadería </script> Núñez"; });
  auto r = call("GET", "/");  // no token: the page brings it
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r->header("Content-Security-Policy"),
            "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "img-src data:");
  // No placeholder may survive the filling. The checks after this loop look for what replaced
  // them: the token in double quotes, the version between two tags and the state JSON word for
  // word.
  for (const char* placeholder : {"__TOKEN__", "__VERSION__", "__STATE__"}) {
    EXPECT_EQ(r->body.find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_NE(r->body.find("\"" + app().uiToken() + "\""), std::string::npos);
  EXPECT_NE(r->body.find(">0.1.1<"), std::string::npos);
  // The body must hold stateJSON() unchanged and yet not hold "</script> N", so the escaping of
  // the organisation name has to be done in the JSON itself and not while the page is filled.
  EXPECT_NE(r->body.find(app().stateJSON()), std::string::npos);
  EXPECT_EQ(r->body.find("</script> N"), std::string::npos);

  // HEAD must announce the length that GET really sent, so the expected number is the byte count
  // of the body received above. Nothing may change the state between the two calls.
  auto head = call("HEAD", "/");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head->header("Content-Length"), std::to_string(r->body.size()));

  // The page needs no token but contains it, so the Host check is what keeps a foreign name from
  // reading the token out of the page. The first two elements are wrapped in std::string because a
  // braced range needs all its elements to be of one type.
  for (const std::string& foreign :
       {std::string("127.0.0.1"), std::string("evil.com"),
        "127.0.0.1.evil.com:" + std::to_string(port_), "localhost:" + std::to_string(port_ + 1)}) {
    SCOPED_TRACE(foreign);
    Connection refused(port_);
    ASSERT_TRUE(refused.send(rawRequest("GET", "/", foreign)));
    expectRefusal(refused.readReply(), 403, "host no permitido");
  }
  Connection byName(port_);
  ASSERT_TRUE(byName.send(rawRequest("GET", "/", "localhost:" + std::to_string(port_))));
  auto viaName = byName.readReply();
  ASSERT_TRUE(viaName.has_value());
  EXPECT_EQ(viaName->status, 200);
}

TEST_F(PanelRoutesTest, HeadAnswersHeadersWithoutBodyOnTheSameConnection) {
  Connection c(port_);
  ASSERT_TRUE(c.send(rawRequest("HEAD", "/api/state", host(), {tokenHeader()})));
  // The argument tells the reader that this answers a HEAD: Content-Length gives the size a GET
  // would have, but no body bytes follow, and waiting for them would hang or eat the next reply.
  auto head = c.readReply(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(app().stateJSON().size()));
  // Had the body been sent, it would now be read as the next reply's status line.
  ASSERT_TRUE(c.send(rawRequest("GET", "/api/state", host(), {tokenHeader()})));
  auto get = c.readReply();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, app().stateJSON());
}

// Assets stand outside the guard: the requests use a foreign Host and no token, and must still get
// 200 with the file's exact bytes.
TEST_F(PanelRoutesTest, AssetsAreServedToAnyoneWithTheirTypes) {
  struct Case {
    std::string name, type;
  };
  const std::vector<Case> cases = {{"sora-400.woff2", "font/woff2"},
                                   {"sora-600.woff2", "font/woff2"},
                                   {"sora-700.woff2", "font/woff2"},
                                   {"tray-base.png", "image/png"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(rawRequest("GET", "/assets/" + c.name, "evil.example")));
    auto r = conn.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), c.type);
    EXPECT_EQ(r->body, readSourceFile("assets/" + c.name));
  }
  // The bare folder path is a route of its own that lists the assets by name, unlike an unknown
  // name below it, which the router test expects to be 404.
  auto listing = call("GET", "/assets/");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->status, 200);
  for (const Case& c : cases) EXPECT_NE(listing->body.find(c.name), std::string::npos);
}

TEST_F(PanelRoutesTest, SmallRoutesReplyInJson) {
  auto hide = callGuarded("POST", "/api/hide");
  ASSERT_TRUE(hide.has_value());
  EXPECT_EQ(hide->status, 200);
  EXPECT_EQ(hide->body, "{\"ok\":true}\n");
  EXPECT_EQ(hide->header("Content-Type"), "application/json");
  EXPECT_EQ(hide->header("Cache-Control"), "no-store");

  // The message says that this works only on Windows, so the expected 400 holds for a build on
  // another platform. Errors of the API come as a JSON object with an "error" field, not as the
  // plain text of the guard.
  auto uninstall = callGuarded("POST", "/api/uninstall");
  ASSERT_TRUE(uninstall.has_value());
  EXPECT_EQ(uninstall->status, 400);
  EXPECT_EQ(uninstall->body, "{\"error\":\"solo en Windows\"}\n");
  EXPECT_EQ(uninstall->header("Content-Type"), "application/json");
}

TEST_F(PanelRoutesTest, SetupDoneSetsTheFlagAndSaves) {
  auto r = callGuarded("POST", "/api/setup-done");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // The flag is checked twice: in the running app, and in a configuration loaded again from the
  // file, which shows that the reply was backed by a save and not only by a change in memory.
  EXPECT_TRUE(app().config().SetupDone);
  EXPECT_TRUE(loadConfig(app().cfgPath()).config.SetupDone);
}

// Puts the configuration file in a folder that does not exist, so that saving fails without
// touching permissions. The tests built on it rely on nothing creating that folder.
class PanelRoutesUnsavableTest : public PanelRoutesTest {
 protected:
  void adjust(AppSettings& settings) override {
    settings.cfgPath = dir_ + "/missing-folder/config.json";
  }
};

// A change that does not reach the disk is not answered as kept: the cause comes back, and the
// snapshot says that changes are not being kept.
TEST_F(PanelRoutesUnsavableTest, SetupDoneAnswersTheCauseWhenTheSaveFails) {
  auto r = callGuarded("POST", "/api/setup-done");
  ASSERT_TRUE(r.has_value());
  // The cause names the ".tmp" file because saving starts by writing a temporary file beside the
  // real one, and that is the first step to fail here. The same text must reach both the reply and
  // saveError().
  const std::string cause = "No existe: " + dir_ + "/missing-folder/config.json.tmp";
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "{\"error\":\"" + cause + "\"}\n");
  EXPECT_EQ(app().saveError(), cause);
}

TEST_F(PanelRoutesTest, StateIsTheSnapshotWithoutLineFeed) {
  auto r = callGuarded("GET", "/api/state");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->header("Cache-Control"), "no-store");
  EXPECT_EQ(r->body, app().stateJSON());
  // Calling back() on an empty string is undefined, so the test has to stop here if there is no
  // body. The last character must be the closing brace: the small routes end their JSON with a
  // line feed, the snapshot does not.
  ASSERT_FALSE(r->body.empty());
  EXPECT_EQ(r->body.back(), '}');
}

// This route is opened by the secret in X-Nubo-IPC and not by the panel token; the last row offers
// the token in its place and is refused. A bad host and a bad secret get the same answer, "no", so
// the reply does not tell which of them failed.
TEST_F(PanelRoutesTest, HandOverNeedsHostAndSecret) {
  // Atomic because the hook may run on a server thread while the test reads the count from its
  // own.
  std::atomic<int> shown{0};
  std::string secret = app().ipcSecret();
  std::string offByOne = secret;
  // Changes the first character to one that surely differs, leaving the length as it was; the row
  // with a tail covers a secret that is right but too long.
  offByOne[0] = offByOne[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name, host;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"right secret", host(), {"X-Nubo-IPC: " + secret}, 204},
      {"secret off by one", host(), {"X-Nubo-IPC: " + offByOne}, 403},
      {"secret with a tail", host(), {"X-Nubo-IPC: " + secret + " x"}, 403},
      {"no secret", host(), {}, 403},
      {"host without port", "127.0.0.1", {"X-Nubo-IPC: " + secret}, 403},
      {"token is not the secret", host(), {"X-Nubo-IPC: " + app().uiToken()}, 403},
  };
  app().setShowUIHook([&shown] { ++shown; });
  // A running total, not a count per case: the first row raises it to 1, and it must stay at 1
  // through the refused rows, so a refusal that still ran the hook would show.
  int expectShown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(rawRequest("POST", "/internal/show", c.host, c.headers)));
    auto r = conn.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, c.status);
    if (c.status == 204) {
      ++expectShown;
      EXPECT_TRUE(r->body.empty());
    } else {
      expectRefusal(r, 403, "no");
    }
    // Read straight after the reply, so the hook has to have run before the 204 goes out.
    // Answering first and showing later would make this check fail at times.
    EXPECT_EQ(shown.load(), expectShown);
  }
}

// No hook is set here, and the hand-over must still be accepted with 204 instead of failing on the
// absent callback.
TEST_F(PanelRoutesTest, HandOverWithoutShowCallbackStillAnswers) {
  auto r = call("POST", "/internal/show", {"X-Nubo-IPC: " + app().ipcSecret()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 204);
}

// Runs the app with its secret cleared. A plain comparison would then find an empty header equal
// to the secret and let the caller in, so the route has to refuse by itself when there is nothing
// to compare with.
class PanelNoSecretTest : public PanelServerTest {
  void adjust(AppSettings& settings) override { settings.ipcSecret.clear(); }
};

TEST_F(PanelNoSecretTest, HandOverIsRefusedWhenNoSecretWasMade) {
  std::atomic<int> shown{0};
  app().setShowUIHook([&shown] { ++shown; });
  // Both ways of offering nothing are tried, the header with an empty value and no header at all,
  // and neither may run the hook.
  expectRefusal(call("POST", "/internal/show", {"X-Nubo-IPC: "}), 403, "no");
  expectRefusal(call("POST", "/internal/show"), 403, "no");
  EXPECT_EQ(shown.load(), 0);
}

TEST_F(PanelRoutesTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(port_);
  std::string three;
  // The three requests are joined and sent at once, before any reply is read. The server must keep
  // the bytes it has read past the end of one request and take the next request from them.
  for (int i = 0; i < 3; ++i) three += rawRequest("POST", "/api/hide", host(), {tokenHeader()});
  ASSERT_TRUE(c.send(three));  // pipelined
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = c.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// Where two readers of a header could disagree (which Host, which Origin, where the body ends),
// the server answers 400 and closes, so nothing after the header can pass as a request of its own.
// A body in any coding but chunked alone is one the server cannot read: 501, and closed too.
TEST_F(PanelRoutesTest, AmbiguousHeadersAreRefusedAndTheConnectionClosed) {
  const std::string h = host();
  // Already ends its own line, so a row can add another field right after it; the blank line that
  // closes the header has to be added separately.
  const std::string token = tokenHeader() + "\r\n";
  // A complete request with a valid host and token. Placed after a doubtful header it would earn a
  // 200 of its own if the server went on reading, so it makes a wrong idea of where the body ends
  // visible.
  const std::string smuggled = "GET /api/state HTTP/1.1\r\nHost: " + h + "\r\n" + token + "\r\n";
  struct Case {
    std::string name, bytes;
    // The defaults serve the rows whose header is malformed or ambiguous; rows with a coding that
    // cannot be decoded set both members to 501 and its message.
    int status = 400;
    std::string message = "petición no válida";
  };
  const std::string notDecoded = "codificación no admitida";
  // Field names are matched without regard to case, so "host:" counts as a second Host. Two Origin
  // fields are refused even when both are empty, although a single empty one passes the guard. In
  // the row with a coding beside a length, the length covers the trailing request exactly, so a
  // reader that trusted it would see a well-formed body; the coding must win and give 501.
  const std::vector<Case> cases = {
      {"two Host fields",
       "GET /api/state HTTP/1.1\r\nHost: " + h + "\r\nHost: " + h + "\r\n" + token + "\r\n"},
      {"second Host foreign",
       "GET /api/state HTTP/1.1\r\nHost: " + h + "\r\n" + token + "host: evil.com\r\n\r\n"},
      {"two Host fields on the page",
       "GET / HTTP/1.1\r\nHost: " + h + "\r\nHost: evil.com\r\n\r\n"},
      {"two Origin fields", "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
                                "Origin: http://" + h +
                                "\r\nOrigin: http://evil.com\r\n"
                                "Content-Length: 0\r\n\r\n"},
      {"two empty Origin fields", "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
                                      "Origin: \r\nOrigin: \r\nContent-Length: 0\r\n\r\n"},
      {"empty coding", "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
                           "Transfer-Encoding: \r\n\r\n" + smuggled},
      {"coding other than chunked",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: gzip\r\n\r\n" + smuggled,
       501, notDecoded},
      {"chunked not last",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: chunked, identity\r\n\r\n" + smuggled,
       501, notDecoded},
      {"coding beside a length",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       501, notDecoded},
      // A field after chunked: the parser refuses the header itself, before any route is chosen.
      {"chunked then another field",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n" + smuggled},
      {"identity then chunked",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501, notDecoded},
      {"gzip then chunked",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501, notDecoded},
      {"gzip and chunked in two fields",
       "POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
           "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501, notDecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(c.bytes));
    auto r = conn.readReply();
    expectRefusal(r, c.status, c.message);
    // The refusal alone is not enough: the connection must also end, or the bytes behind the
    // header could still be taken as a new request.
    EXPECT_TRUE(conn.waitClosed(10s));
  }
  // Chunked alone is read as chunked, and the connection goes on.
  Connection chunked(port_);
  // The chunk of size 0 and the blank line after it end the body, so the bytes that follow are
  // truly the next request. Two replies are due, one for the hide and one for the state.
  ASSERT_TRUE(chunked.send("POST /api/hide HTTP/1.1\r\nHost: " + h + "\r\n" + token +
                           "Transfer-Encoding: chunked\r\n\r\n"
                           "0\r\n\r\n" +
                           smuggled));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto r = chunked.readReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// A target in absolute form names the host itself: HTTP/1.1 has the server route by its path and
// take its authority as the Host, whatever the Host field says.
TEST_F(PanelRoutesTest, AbsoluteTargetIsRoutedByItsPathWithItsAuthorityAsTheHost) {
  const std::string h = host();
  const std::string port = std::to_string(port_);
  const std::string local = "localhost:" + port;
  struct Case {
    std::string name, method, target, host;
    std::vector<std::string> headers;
    int status;
    std::string refusal;
  };
  // The authority replaces the Host field in the Origin check too: with localhost in the target,
  // an Origin equal to the Host field is refused and one naming localhost passes. The authority is
  // compared whole, so "me@" before a good address is refused. A target with no path counts as the
  // page. The stream takes its token from the query, and answers a foreign authority with the
  // token message, not the host one.
  const std::vector<Case> cases = {
      {"own authority", "GET", "http://" + h + "/api/state", h, {tokenHeader()}, 200, ""},
      {"own authority, foreign Host",
       "GET",
       "http://" + h + "/api/state",
       "evil.com",
       {tokenHeader()},
       200,
       ""},
      {"own authority, no Host", "POST", "http://" + h + "/api/hide", "", {tokenHeader()}, 200, ""},
      {"scheme in capitals", "GET", "HTTP://" + h + "/api/state", h, {tokenHeader()}, 200, ""},
      {"localhost with its origin",
       "POST",
       "http://" + local + "/api/hide",
       h,
       {tokenHeader(), "Origin: http://" + local},
       200,
       ""},
      {"origin of the Host field, not the authority",
       "POST",
       "http://" + local + "/api/hide",
       h,
       {tokenHeader(), "Origin: http://" + h},
       403,
       "origen no permitido"},
      {"foreign authority, own Host",
       "GET",
       "http://evil.com/api/state",
       h,
       {tokenHeader()},
       403,
       "host no permitido"},
      {"rebinding authority",
       "GET",
       "http://127.0.0.1.evil.com:" + port + "/api/state",
       h,
       {tokenHeader()},
       403,
       "host no permitido"},
      {"authority without port",
       "GET",
       "http://127.0.0.1/api/state",
       h,
       {tokenHeader()},
       403,
       "host no permitido"},
      {"user name before the authority",
       "GET",
       "http://me@" + h + "/api/state",
       h,
       {tokenHeader()},
       403,
       "host no permitido"},
      {"page", "GET", "http://" + h + "/", "evil.com", {}, 200, ""},
      {"page without a path", "GET", "http://" + h, "evil.com", {}, 200, ""},
      {"page for a foreign authority", "GET", "http://evil.com/", h, {}, 403, "host no permitido"},
      {"stream",
       "HEAD",
       "http://" + h + "/api/events?t=" + app().uiToken(),
       "evil.com",
       {},
       200,
       ""},
      {"stream for a foreign authority",
       "GET",
       "http://evil.com/api/events?t=" + app().uiToken(),
       h,
       {},
       403,
       "token no válido"},
      {"unknown path", "GET", "http://" + h + "/nothing", h, {tokenHeader()}, 404, "no encontrado"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port_);
    ASSERT_TRUE(conn.send(rawRequest(c.method, c.target, c.host, c.headers)));
    auto r = conn.readReply(c.method == "HEAD");
    // An empty refusal marks a row that must succeed. The others go to the shared check with their
    // own status, since the unknown path is refused with 404 and not 403.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, c.status);
      // The row is picked by its name, so renaming it would drop this check without any test
      // failing.
      if (c.name == "stream") {
        EXPECT_EQ(r->header("Content-Type"), "text/event-stream");
      }
    } else {
      expectRefusal(r, c.status, c.refusal);
    }
  }
}

}  // namespace
}  // namespace nubo::testing
