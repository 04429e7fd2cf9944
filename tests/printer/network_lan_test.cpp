// Network printers found by themselves, on a network of the test's own: the till's network
// namespace and the shop's, joined by a virtual cable. On the shop's side, emulated printers on
// several addresses, a host that takes port 9100 but is no printer, and an IPP-like listener on
// 631; an mDNS responder nobody here wrote (Debian's python3-zeroconf) announces printers, good
// and bad; on the till's side the Avahi daemon, on a message bus of the test's own, hears them.
// Namespaces need root: the tests are skipped, saying why, without it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "printer/mdns_browser.h"
#include "printer/network_discovery.h"
#include "printer/network_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace nubo {

// For failure messages.
inline void PrintTo(const NetworkPrinter& p, std::ostream* os) {
  *os << "{" << p.Name << ", " << p.Target << ", " << p.Found << "}";
}

namespace {

using namespace std::chrono_literals;
using test::eventually;

// Runs fn on a thread of its own inside the named network namespace; what fn made there
// (sockets, threads it started) stays there.
template <typename Fn>
void inNamespace(const std::string& ns, Fn fn) {
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) {
      fn();
    } else {
      ADD_FAILURE() << "cannot enter the network namespace " << ns;
    }
  }).join();
}

// A listener on the shop's side: a printer that answers every real-time status question as a
// ticket printer does, a host that takes the connection and answers anything else, or an
// IPP-like listener. Counts the connections it takes.
class LanListener {
 public:
  enum class Kind { Printer, NotAPrinter, Ipp };

  // Listens on address:port inside ns.
  LanListener(const std::string& ns, const std::string& address, int port, Kind kind)
      : kind_(kind), stop_(::eventfd(0, EFD_CLOEXEC)) {
    inNamespace(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 16) != 0) {
        ADD_FAILURE() << "cannot listen on " << address << ":" << port;
      }
    });
    thread_ = std::thread([this] { run(); });
  }
  ~LanListener() {
    const uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  int connections() const { return connections_; }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      serve(c);
      ::close(c);
    }
  }
  // Answers until the other side closes or the stop.
  void serve(int c) {
    for (;;) {
      pollfd p[2] = {{c, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, 10'000) <= 0 || p[1].revents) return;
      char buf[256];
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      std::string answer;
      if (kind_ == Kind::Printer) {
        for (ssize_t i = 0; i + 2 < n; ++i) {
          if (buf[i] == 0x10 && buf[i + 1] == 0x04) answer += '\x12';
        }
      } else {
        answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
      }
      if (::write(c, answer.data(), answer.size()) < 0) return;
    }
  }

  const Kind kind_;
  int fd_ = -1;
  const int stop_;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The till's namespace and the shop's, with their addresses: the till is 10.77.0.1/24 and
// 10.78.5.1/16 (a network wider than a /24); the shop's hosts are 10.77.0.2 to .5, 10.78.5.20
// (in the /24 around the till) and 10.78.9.20 (in the /16, outside that /24).
class TestLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (test::runProgram({"ip", "-V"}) != 0) GTEST_SKIP() << "no ip command (iproute2)";
    const std::string id = std::to_string(::getpid());
    till_ = "nubo-till-" + id;
    lan_ = "nubo-lan-" + id;
    const std::string tillIf = "nubt" + id, lanIf = "nubl" + id;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", till_},
        {"ip", "netns", "add", lan_},
        {"ip", "link", "add", tillIf, "type", "veth", "peer", "name", lanIf},
        {"ip", "link", "set", tillIf, "netns", till_},
        {"ip", "link", "set", lanIf, "netns", lan_},
        {"ip", "-n", till_, "addr", "add", "10.77.0.1/24", "dev", tillIf},
        {"ip", "-n", till_, "addr", "add", "10.78.5.1/16", "dev", tillIf},
        {"ip", "-n", lan_, "addr", "add", "10.77.0.2/24", "dev", lanIf},
        {"ip", "-n", lan_, "addr", "add", "10.77.0.3/24", "dev", lanIf},
        {"ip", "-n", lan_, "addr", "add", "10.77.0.4/24", "dev", lanIf},
        {"ip", "-n", lan_, "addr", "add", "10.77.0.5/24", "dev", lanIf},
        {"ip", "-n", lan_, "addr", "add", "10.78.5.20/16", "dev", lanIf},
        {"ip", "-n", lan_, "addr", "add", "10.78.9.20/16", "dev", lanIf},
        {"ip", "-n", till_, "link", "set", "lo", "up"},
        {"ip", "-n", lan_, "link", "set", "lo", "up"},
        {"ip", "-n", till_, "link", "set", tillIf, "up"},
        {"ip", "-n", lan_, "link", "set", lanIf, "up"},
    };
    made_ = true;
    for (const auto& step : steps) {
      ASSERT_EQ(0, test::runProgram(step)) << step[1] << " " << step[2] << " " << step[3];
    }
    tillIf_ = tillIf;
  }
  void TearDown() override {
    if (!made_) return;
    test::runProgram({"ip", "netns", "del", till_});
    test::runProgram({"ip", "netns", "del", lan_});
  }

  std::string till_, lan_, tillIf_;
  bool made_ = false;
};

std::vector<std::string> targetsOf(const std::vector<NetworkPrinter>& printers) {
  std::vector<std::string> out;
  for (const NetworkPrinter& p : printers) out.push_back(p.Target);
  return out;
}

// "Buscar en la red": the printers of the till's own networks answer; the host on 9100 that is no
// printer does not count, the IPP listener is never even connected to, and a printer beyond the
// /24 around the till's address in its /16 is not tried.
TEST_F(TestLan, TheProbeFindsTicketPrintersOfTheTillsNetworks) {
  LanListener first(lan_, "10.77.0.2", 9100, LanListener::Kind::Printer);
  LanListener second(lan_, "10.77.0.3", 9100, LanListener::Kind::Printer);
  LanListener ipp(lan_, "10.77.0.4", 631, LanListener::Kind::Ipp);
  LanListener notAPrinter(lan_, "10.77.0.5", 9100, LanListener::Kind::NotAPrinter);
  LanListener near(lan_, "10.78.5.20", 9100, LanListener::Kind::Printer);
  LanListener far(lan_, "10.78.9.20", 9100, LanListener::Kind::Printer);

  std::vector<NetworkPrinter> found;
  std::chrono::milliseconds took{};
  inNamespace(till_, [&] {
    NetworkDiscovery discovery(false);
    const auto start = std::chrono::steady_clock::now();
    found = discovery.scan(Context::background());
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    EXPECT_EQ(found, discovery.printers());  // kept for the device list
  });
  RecordProperty("probe", std::to_string(took.count()) + " ms");
  std::printf("probe of 508 hosts: %lld ms\n", static_cast<long long>(took.count()));

  EXPECT_EQ((std::vector<std::string>{"tcp://10.77.0.2:9100", "tcp://10.77.0.3:9100",
                                      "tcp://10.78.5.20:9100"}),
            targetsOf(found));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ((NetworkPrinter{"10.77.0.2", "10.77.0.2", 9100, "tcp://10.77.0.2:9100", "probe"}),
            found.front());
  EXPECT_EQ(0, ipp.connections());
  EXPECT_EQ(1, notAPrinter.connections());
  EXPECT_EQ(0, far.connections());
  // Within its own limit (4 s), whatever the machine's load; the guard is only against a hang.
  EXPECT_LT(took, 20s);
}

// mDNS: the announced printer is listed by name; those pointing at the till itself, at a
// multicast address, at port 0 or at IPP's 631 are heard but not offered; a printer that says
// goodbye is dropped.
TEST_F(TestLan, AnAnnouncedPrinterIsListedByName) {
  for (const char* program : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon"}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }
  if (test::runProgram({"/usr/bin/python3", "-c", "import zeroconf"}) != 0) {
    GTEST_SKIP() << "python3-zeroconf is not installed";
  }
  test::TempDir dir;
  const std::string bus = dir.file("bus");
  std::ofstream(dir.file("bus.conf"))
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>unix:path="
      << bus
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/></policy></busconfig>\n";
  std::ofstream(dir.file("avahi.conf"))
      << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" << tillIf_
      << "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
         "disable-publishing=yes\n";
  const std::string busAddress = "unix:path=" + bus;

  test::ChildProcess busDaemon, avahi, responder;
  ASSERT_TRUE(busDaemon.start({"/usr/bin/dbus-daemon", "--config-file=" + dir.file("bus.conf"),
                               "--nofork", "--print-address"},
                              true));
  ASSERT_TRUE(busDaemon.lineWith("unix:path=", 10s).has_value());
  // The daemon on the till's side, with a /run of its own so that it meets no other.
  test::ChildOptions avahiOptions;
  avahiOptions.env["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress;
  ASSERT_TRUE(avahi.start({"ip", "netns", "exec", till_, "unshare", "-m", "sh", "-c",
                           "exec 2>&1; mount -t tmpfs tmpfs /run && exec /usr/sbin/avahi-daemon "
                           "--no-drop-root --no-chroot --no-rlimits -f " +
                               dir.file("avahi.conf")},
                          avahiOptions));
  const auto started = avahi.lineWith("Server startup complete", 30s);
  ASSERT_TRUE(started.has_value()) << "avahi-daemon ended with " << avahi.wait(0ms).value_or(-1);

  // The till's side listens through the daemon; its own addresses are those of its namespace.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
  std::unique_ptr<MdnsBrowser> browser;
  inNamespace(till_, [&] { browser = std::make_unique<MdnsBrowser>(nullptr); });
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(browser->started());

  ASSERT_TRUE(responder.start({"ip", "netns", "exec", lan_, "/usr/bin/python3",
                               NUBO_SOURCE_DIR "/tests/printer/mdns_announce.py", "10.77.0.2",
                               "Eco=10.77.0.1:9100", "Multi=224.0.0.251:9100", "Cero=10.77.0.3:0",
                               "Cola IPP=10.77.0.4:631", "Caja Barra=10.77.0.2:9100"}));
  ASSERT_TRUE(responder.lineWith("anunciado", 60s).has_value());

  ASSERT_TRUE(eventually([&] { return browser->heard() >= 5; }, 30s)) << browser->heard();
  EXPECT_EQ((std::vector<NetworkPrinter>{
                {"Caja Barra", "10.77.0.2", 9100, "tcp://10.77.0.2:9100", "mdns"}}),
            browser->printers());

  // It says goodbye and ends of itself; its errors, if any, are in the test's output.
  ASSERT_TRUE(responder.signal(SIGTERM));
  ASSERT_EQ(0, responder.wait(60s).value_or(-1)) << "the responder did not leave cleanly";
  EXPECT_TRUE(eventually([&] { return browser->printers().empty(); }, 30s));
  browser.reset();
}

// The same without the daemon (its bus is not there): nothing is heard, nothing goes wrong.
TEST(MdnsWithoutDaemon, SaysNothingAndDoesNoHarm) {
  test::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.file("no-bus")).c_str(), 1);
  MdnsBrowser browser(nullptr);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_FALSE(browser.started());
  EXPECT_TRUE(browser.printers().empty());
}

}  // namespace
}  // namespace nubo
