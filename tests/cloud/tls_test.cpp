// The client over HTTPS against a local server whose certificates are made for the test.
#include <gtest/gtest.h>

#include <fstream>

#include "cloud/cloud_client.h"
#include "core/app.h"
#include "tests/support/agent_parts.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace nubo::cloudtest {
namespace {

using namespace std::chrono_literals;

// Makes a throwaway authority and two server certificates for each test, then serves one of them
// with openssl s_server on the local machine. Tests connect either through get, which can name the
// authority to trust, or through a whole agent, which is given none.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path();
    ASSERT_EQ(openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "1",
                       "-subj", "/CN=Prueba CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign"}),
              0);
    makeServerCert("good", "subjectAltName=IP:127.0.0.1");
    makeServerCert("wrongname", "subjectAltName=DNS:otro.example");
  }
  void TearDown() override { server.stop(); }

  int openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    return test::runProgram(args);
  }

  void makeServerCert(const std::string& name, const std::string& san) {
    std::string base = dir + "/" + name;
    // The name goes in a file for the signing step because openssl x509 does not copy extensions
    // from the request by default.
    std::ofstream(base + ".ext") << san << "\n";
    ASSERT_EQ(openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-keyout", base + ".key", "-out", base + ".csr", "-subj",
                       "/CN=servidor"}),
              0);
    ASSERT_EQ(openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
                       dir + "/ca.key", "-CAcreateserial", "-days", "1", "-out", base + ".pem",
                       "-extfile", base + ".ext"}),
              0);
  }

  // Starts a TLS server answering every request with a small page; its base URL.
  std::string serve(const std::string& name) {
    std::string base = dir + "/" + name;
    // Port 0 lets the system pick a free port, which the server then reports on its ACCEPT line.
    EXPECT_TRUE(server.start({"openssl", "s_server", "-4", "-accept", "0", "-www", "-cert",
                              base + ".pem", "-key", base + ".key"},
                             /*quiet=*/true));
    auto line = server.lineWith("ACCEPT", 10s);
    EXPECT_TRUE(line) << "s_server did not start";
    if (!line) return "";
    // Takes what follows the last colon: a line ending in :45123 gives port 45123.
    return "https://127.0.0.1:" + line->substr(line->rfind(':') + 1);
  }

  Error get(const std::string& url, const std::string& caFile, CloudReply& reply) {
    CloudRequest request;
    request.method = "GET";
    request.url = url + "/";
    request.limit = 5s;
    request.caFile = caFile;
    return cloudClient().perform(Context::background(), request, reply);
  }

  test::TempDir tmp;
  std::string dir;  // tmp's folder
  test::ChildProcess server;
};

TEST_F(TlsTest, TrustedCertificateIsAccepted) {
  std::string url = serve("good");
  ASSERT_FALSE(url.empty());
  CloudReply reply;
  Error err = get(url, dir + "/ca.pem", reply);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("s_server"), std::string::npos);
}

TEST_F(TlsTest, UntrustedOrMisnamedCertificatesAreRefused) {
  struct Case {
    const char* name;
    const char* server;
    bool trustTestCA;
  } cases[] = {
      {"issuer not among the system's authorities", "good", false},
      {"certificate for another name", "wrongname", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = serve(c.server);
    ASSERT_FALSE(url.empty());
    CloudReply reply;
    // With no file named, the test authority is unknown to the client and even the good
    // certificate must fail.
    Error err = get(url, c.trustTestCA ? dir + "/ca.pem" : "", reply);
    EXPECT_TRUE(err);
    // A status of 0 shows that no HTTP answer was accepted, not merely that an error came with
    // one.
    EXPECT_EQ(reply.status, 0);
    std::printf("  %s: %s\n", c.name, err.text().c_str());
    // Frees the one server member for the next case's serve.
    server.stop();
  }
}

TEST_F(TlsTest, CallRefusesAServerItCannotVerify) {
  AppSettings settings;
  settings.serverURL = serve("good");
  ASSERT_FALSE(settings.serverURL.empty());
  test::AgentParts parts{settings};
  Error err =
      parts.cloud.call(Context::background(), "GET", "/api/pos-agent/jobs?wait=15", nullptr);
  EXPECT_TRUE(err);
  // Tells a refused certificate from other failures, such as a server that cannot be reached,
  // which would also set err.
  EXPECT_NE(err.text().find("certificate"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace nubo::cloudtest
