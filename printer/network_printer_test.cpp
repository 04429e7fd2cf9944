// Network printers (tcp://HOST:PORT): the form of the target, raw printing over a connection,
// their status, and every way the other end can fail, each within its limit. Loopback
// listeners stand in for the printers.
#include "printer/network_printer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "printer/print_gate.h"
#include "printer/printer_platform.h"
#include "printer/printer_target.h"
#include "tests/support/eventually.h"
#include "tests/support/printer_emulator.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using test::kHangGuard;
using test::StatusAnswers;
using test::StatusCase;
using test::statusCases;
using test::TcpPrinter;

std::string loopbackTarget(int port) {
  return "tcp://127.0.0.1:" + std::to_string(port);
}

// The scheme is taken in any case while the host keeps its own, a missing port means 9100,
// brackets come off an IPv6 address with its zone kept, and leading zeros do not count: 009100 is
// 9100.
TEST(NetworkTarget, TheFormsItTakes) {
  struct Case {
    std::string target;
    std::string host;
    int port;
  } cases[] = {
      {"tcp://192.168.1.50:9100", "192.168.1.50", 9100},
      {"tcp://192.168.1.50", "192.168.1.50", 9100},
      {"tcp://impresora-caja.local:9101", "impresora-caja.local", 9101},
      {"TCP://Impresora", "Impresora", 9100},
      {"tcp://[::1]:6001", "::1", 6001},
      {"tcp://[fe80::1%eth0]", "fe80::1%eth0", 9100},
      {"tcp://host:1", "host", 1},
      {"tcp://host:65535", "host", 65535},
      {"tcp://host:009100", "host", 9100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    NetworkTarget got;
    ASSERT_TRUE(parseNetworkTarget(c.target, got).ok());
    EXPECT_EQ(c.host, got.host);
    EXPECT_EQ(c.port, got.port);
  }
}

TEST(NetworkTarget, AWrongFormSaysHowToWriteIt) {
  const auto malformed = [](const std::string& shown) {
    return "impresora de red no válida: " + shown + " (se escribe tcp://equipo:9100)";
  };
  // Meant for a port written only in digits but out of range, such as 0 or 65536. A sign, a space
  // or a slash makes the whole target malformed instead. The port of twenty digits is too big for
  // 64 bits and must still read as out of range, not wrap round to some valid number.
  const auto badPort = [](const std::string& shown) {
    return "puerto no válido en " + shown + ": va de 1 a 65535";
  };
  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"tcp://", malformed("tcp://")},
      {"tcp://:9100", malformed("tcp://:9100")},
      {"tcp://host:", malformed("tcp://host:")},
      {"tcp://host:0", badPort("tcp://host:0")},
      {"tcp://host:65536", badPort("tcp://host:65536")},
      {"tcp://host:99999999999999999999", badPort("tcp://host:99999999999999999999")},
      {"tcp://host:-1", malformed("tcp://host:-1")},
      {"tcp://host:+80", malformed("tcp://host:+80")},
      {"tcp://host:91 00", malformed("tcp://host:91 00")},
      {"tcp://host:9100/", malformed("tcp://host:9100/")},
      {"tcp://user@host", malformed("tcp://user@host")},
      {"tcp://a b", malformed("tcp://a b")},
      {"tcp://::1:9100", malformed("tcp://::1:9100")},
      {"tcp://[::1", malformed("tcp://[::1")},
      {"tcp://[::1]x", malformed("tcp://[::1]x")},
      {"tcp://[nonsense]", malformed("tcp://[nonsense]")},
      {"tcp://host\n", malformed("\"tcp://host\\n\"")},
      {std::string("tcp://host\0:9100", 16), malformed("\"tcp://host\\x00:9100\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    NetworkTarget got;
    EXPECT_EQ(c.error, parseNetworkTarget(c.target, got).text());
    // Printing fails with the same words, and readiness shows them.
    EXPECT_EQ(c.error, writeToPrinter(c.target, "ticket", "Velanu ticket").text());
    // A malformed target carries its own error as the detail, unlike a well-formed one that cannot
    // be reached, which reads Impresora desconectada.
    EXPECT_EQ((PrinterStatus{c.target, "file", false, c.error}), checkPrinter(c.target));
  }
}

class NetworkPrinter : public PrinterFixture {
 protected:
  // Short limits, so the failures below end quickly; the form of each failure is the same.
  const PrinterLimits quick_{.connect = 300ms, .answer = 200ms, .stall = 300ms};
};

TEST_F(NetworkPrinter, PrintsTheWholeDocumentOverOneConnection) {
  TcpPrinter tcp;
  ASSERT_TRUE(tcp.ok());
  std::string document(3 << 20, '\0');
  // The pattern repeats every 251 bytes, which does not divide the usual block sizes: a lost or
  // repeated block of 4096 bytes would shift what follows by 80 places in the pattern and show up
  // in the comparison.
  for (std::size_t i = 0; i < document.size(); ++i) document[i] = static_cast<char>(i * 7 % 251);
  // Not 0x10 0x04: those would read as a status question.
  for (char& c : document) c = c == '\x10' ? '\x11' : c;
  ASSERT_TRUE(writeToPrinter(tcp.target(), document, "Velanu ticket").ok());
  ASSERT_TRUE(tcp.waitDocuments(1));
  const auto documents = tcp.documents();
  ASSERT_EQ(1u, documents.size());
  // Compared inside EXPECT_TRUE, so a failure does not print two documents of 3 MiB.
  EXPECT_TRUE(documents[0] == document);
  EXPECT_EQ(0, tcp.questions());  // a plain write asks nothing
}

TEST_F(NetworkPrinter, ReadinessConnectsAndAsks) {
  TcpPrinter tcp;
  ASSERT_TRUE(tcp.ok());
  for (const StatusCase& c : statusCases()) {
    SCOPED_TRACE(c.name);
    tcp.setAnswers(c.answers);
    // The count runs on through all the cases, so each check is measured against its value just
    // before.
    const int before = tcp.connections();
    EXPECT_EQ((PrinterStatus{tcp.target(), "file", c.ok, c.detail}),
              checkPrinter(tcp.target(), quick_));
    EXPECT_EQ(before + 1, tcp.connections());  // one connection per check
  }
  // The status questions must not have been taken for a document.
  EXPECT_TRUE(tcp.documents().empty());
}

TEST_F(NetworkPrinter, EveryFailureEndsWithinItsLimitWithAClearError) {
  test::UnansweredPort unanswered;
  TcpPrinter hung(TcpPrinter::Reading::Never);
  ASSERT_TRUE(hung.ok());
  const std::string refused = loopbackTarget(test::closedPort());
  const std::string silent = loopbackTarget(unanswered.port());
  // The .invalid domain is reserved and never resolves.
  const std::string noName = "tcp://nubo-no-such-printer.invalid";
  // Far more than the buffers between the two ends hold.
  const std::string big(64 << 20, 'x');
  // The first three cases fail before a byte is sent, so a short document is enough. The last one
  // connects and fails only when the buffers are full and stallLimit runs out, which takes the big
  // one.
  struct Case {
    const char* name;
    std::string target;
    std::string document;
    std::string printError;
    bool causeVaries;  // a name lookup's cause depends on the resolver
  } cases[] = {
      {"nothing listens", refused, "ticket", "connect " + refused + ": connection refused", false},
      {"never answers the connection", silent, "ticket",
       "connect " + silent + ": connection timed out", false},
      {"name that does not resolve", noName, "ticket", "connect " + noName + ": ", true},
      {"accepts and never reads", hung.target(), big,
       "write " + hung.target() + ": connection timed out", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = SteadyClock::now();
    const std::string error = writeToPrinter(c.target, c.document, "Velanu ticket", quick_).text();
    // The bound is the general guard against hanging, not the limits in quick_, so a busy machine
    // does not fail the test.
    EXPECT_LT(SteadyClock::now() - start, kHangGuard);
    if (c.causeVaries) {
      // The prefix alone is not enough: some cause has to follow it.
      EXPECT_TRUE(error.starts_with(c.printError) && error.size() > c.printError.size()) << error;
    } else {
      EXPECT_EQ(c.printError, error);
    }
  }
  // The printer that never reads is left out, because it accepts the connection and a check alone
  // does not show the fault. The other three give one and the same detail, whatever the cause.
  for (const std::string& target : {refused, silent, noName}) {
    SCOPED_TRACE(target);
    auto start = SteadyClock::now();
    EXPECT_EQ((PrinterStatus{target, "file", false, "Impresora desconectada"}),
              checkPrinter(target, quick_));
    EXPECT_LT(SteadyClock::now() - start, kHangGuard);
  }
}

TEST_F(NetworkPrinter, APrinterThatHangsUpMidDocumentIsAnErrorNotTheEndOfTheProcess) {
  int port = 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The port stays 0, so the system picks a free one when binding, and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 1));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
  port = ntohs(a.sin_port);
  // The socket is already listening, so the connection is queued even if this thread starts late.
  // Nothing before the join may return from the test: destroying a thread not yet joined ends the
  // process.
  std::thread printer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    ::recv(fd, buf, sizeof buf, 0);  // the first bytes, then it is switched off
    ::close(fd);
  });
  const std::string target = loopbackTarget(port);
  const std::string error =
      writeToPrinter(target, std::string(64 << 20, 'x'), "Velanu ticket", quick_).text();
  printer.join();
  ::close(listener);
  // Closing with bytes unread resets the connection. Which error comes out depends on whether a
  // send meets the reset itself or a socket already broken by it. Reaching this line at all shows
  // that SIGPIPE did not end the process.
  EXPECT_TRUE(error == "write " + target + ": broken pipe" ||
              error == "write " + target + ": connection reset by peer")
      << error;
}

TEST_F(NetworkPrinter, DocumentsFromSeveralCallersGoOneConnectionAfterAnother) {
  TcpPrinter tcp;
  ASSERT_TRUE(tcp.ok());
  choosePrinter(tcp.target());
  constexpr int kCallers = 4, kRounds = 5;
  // Each document names its caller and round and is filled with the caller's own letter: caller 2
  // in round 3 gives <2.3>, 20000 times c, and the closing mark. Two documents mixed in one
  // connection would match none of the expected ones.
  auto documentOf = [](int caller, int round) {
    return "<" + std::to_string(caller) + "." + std::to_string(round) + ">" +
           std::string(20'000, static_cast<char>('a' + caller)) + "</>";
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives them, since all are joined below.
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r)
        EXPECT_TRUE(printer.print(Context::background(), documentOf(c, r), "Velanu ticket").ok());
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(tcp.waitDocuments(kCallers * kRounds));
  // Sets, because the order between callers is not fixed.
  std::set<std::string> want, got;
  for (int c = 0; c < kCallers; ++c) {
    for (int r = 0; r < kRounds; ++r) want.insert(documentOf(c, r));
  }
  for (const std::string& d : tcp.documents()) got.insert(d);
  EXPECT_EQ(want, got);  // each connection carried one whole document
  EXPECT_FALSE(tcp.overlapped());
  // The printer said of each document that it had printed it.
  EXPECT_EQ(static_cast<std::size_t>(kCallers * kRounds), tcp.confirmedIds().size());
}

TEST_F(NetworkPrinter, NoPaperHoldsTheDocumentBack) {
  TcpPrinter tcp;
  ASSERT_TRUE(tcp.ok());
  choosePrinter(tcp.target());
  tcp.setAnswers(StatusAnswers::paperOut());
  EXPECT_EQ(kNoPaperError,
            printer.print(Context::background(), "ticket\n", "Velanu ticket").text());
  EXPECT_EQ("Sin papel", printer.checkPrinterNow(Context::background()).Detail);
  tcp.setAnswers(StatusAnswers::ready());
  EXPECT_TRUE(printer.print(Context::background(), "ticket\n", "Velanu ticket").ok());
  ASSERT_TRUE(tcp.waitDocuments(1));
  // Exactly one copy: the attempt refused for lack of paper sent nothing, and left nothing waiting
  // to come out once there was paper.
  EXPECT_EQ(std::vector<std::string>{"ticket\n"}, tcp.documents());
}

TEST_F(NetworkPrinter, TheAgentKeepsServingAfterEveryBadPrinter) {
  test::UnansweredPort unanswered;
  TcpPrinter hung(TcpPrinter::Reading::Never);
  TcpPrinter good;
  ASSERT_TRUE(hung.ok() && good.ok());
  test::TempDir other;
  // Its own set of parts, so that print and checkPrinterNow work with the short limits. It uses
  // the folder of other, which is declared first and so outlives it.
  auto parts = std::make_unique<test::PrinterParts>(test::settingsIn(other), Config{},
                                                    std::make_shared<DevicePort>(quick_));
  // One target for each way to fail: refused, unanswered, never reading, unknown name, port out of
  // range and malformed. The same parts go through all of them, so a lock or connection left
  // behind by one would hold up the next.
  for (const std::string& bad :
       {loopbackTarget(test::closedPort()), loopbackTarget(unanswered.port()), hung.target(),
        std::string("tcp://nubo-no-such-printer.invalid"), std::string("tcp://host:70000"),
        std::string("tcp://host\n")}) {
    SCOPED_TRACE(bad);
    parts->choosePrinter(bad);
    auto start = SteadyClock::now();
    // Only the printer that never reads needs 32 MiB, enough to fill the buffers; the others fail
    // before anything is sent.
    EXPECT_FALSE(
        parts->printer.print(Context::background(), std::string(32 << 20, 'x'), "Velanu ticket")
            .ok());
    // A printer that takes the connection reads as ready: only a document finds out more.
    parts->printer.checkPrinterNow(Context::background());
    // Covers the print and the check together.
    EXPECT_LT(SteadyClock::now() - start, kHangGuard);
  }
  parts->choosePrinter(good.target());
  EXPECT_TRUE(parts->printer.print(Context::background(), "fine\n", "Velanu ticket").ok());
  ASSERT_TRUE(good.waitDocuments(1));
  // Only this document arrives: nothing meant for the bad printers was kept and sent on to the
  // good one.
  EXPECT_EQ(std::vector<std::string>{"fine\n"}, good.documents());
}

}  // namespace
}  // namespace nubo
