/*
 * Checks which hosts are chosen for probing, which ports the probe refuses and which addresses may
 * be offered as printers. The cases are tables of literal addresses, with SCOPED_TRACE naming the
 * failing row. The expected results do not depend on the networks of the machine running the
 * tests.
 */
#include "printer/network_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "printer/network_discovery.h"

namespace nubo {
namespace {

in_addr ip(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// As text, a failed comparison prints readable addresses, and in_addr has no equality operator of
// its own.
std::vector<std::string> texts(const std::vector<in_addr>& hosts) {
  std::vector<std::string> out;
  for (const in_addr& h : hosts) out.push_back(ipv4Text(h));
  return out;
}

TEST(HostsToProbe, TheTillsNetworksAtMostTheSlash24AroundIt) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> interfaces;
    // A /24 has 254 hosts; leaving out the till's own address gives 253, and a second own address
    // on the same network gives 252.
    std::size_t count;
    std::string first, last;
  } cases[] = {
      {"a /24: every host but the till",
       {{ip("192.168.1.7"), ip("255.255.255.0")}},
       253,
       "192.168.1.1",
       "192.168.1.254"},
      {"a /16: the /24 around the till",
       {{ip("10.1.2.3"), ip("255.255.0.0")}},
       253,
       "10.1.2.1",
       "10.1.2.254"},
      {"a /8", {{ip("10.200.3.9"), ip("255.0.0.0")}}, 253, "10.200.3.1", "10.200.3.254"},
      {"a mask with holes is taken as a /24",
       {{ip("10.1.2.3"), ip("255.0.255.0")}},
       253,
       "10.1.2.1",
       "10.1.2.254"},
      {"a /30", {{ip("10.0.0.1"), ip("255.255.255.252")}}, 1, "10.0.0.2", "10.0.0.2"},
      {"a /31: the other end",
       {{ip("10.0.0.0"), ip("255.255.255.254")}},
       1,
       "10.0.0.1",
       "10.0.0.1"},
      {"a /32: nothing", {{ip("10.0.0.1"), ip("255.255.255.255")}}, 0, "", ""},
      {"two addresses on one network: each host once, neither address",
       {{ip("192.168.1.7"), ip("255.255.255.0")}, {ip("192.168.1.8"), ip("255.255.255.0")}},
       252,
       "192.168.1.1",
       "192.168.1.254"},
      {"two networks",
       {{ip("192.168.1.7"), ip("255.255.255.0")}, {ip("10.0.0.1"), ip("255.255.255.252")}},
       254,
       "192.168.1.1",
       "10.0.0.2"},
      {"none", {}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> hosts = texts(hostsToProbe(c.interfaces));
    // Stops the test on a mismatch, before front() and back() are compared against a list of the
    // wrong size.
    ASSERT_EQ(c.count, hosts.size());
    if (hosts.empty()) continue;
    EXPECT_EQ(c.first, hosts.front());
    EXPECT_EQ(c.last, hosts.back());
    for (const InterfaceAddress& i : c.interfaces) {
      EXPECT_EQ(hosts.end(), std::find(hosts.begin(), hosts.end(), ipv4Text(i.address)));
    }
  }
}

TEST(ProbeHosts, NeverPort631NorAPortThatIsNone) {
  // 631 is a valid port refused on purpose; the others lie outside 1 to 65535.
  for (int port : {631, 0, -1, 70000}) {
    SCOPED_TRACE(port);
    ProbeLimits limits;
    limits.port = port;
    EXPECT_TRUE(probeHosts({ip("127.0.0.1")}, limits, Context::background()).empty());
  }
}

TEST(OfferableAddress, OnlyAnotherHostsUnicastAddressWithAPort) {
  const std::vector<in_addr> own = {ip("127.0.0.1"), ip("192.168.1.7")};
  struct Case {
    const char* address;
    // An int, so that 65536, one past the highest port, reaches the check without wrapping to 0.
    int port;
    bool offered;
  } cases[] = {
      {"192.168.1.50", 9100, true},   {"192.168.1.50", 9101, true},
      {"192.168.1.7", 9100, false},  // the till itself
      {"127.0.0.1", 9100, false},     {"127.8.8.8", 9100, false},
      {"224.0.0.251", 9100, false},   {"239.1.2.3", 9100, false},
      {"0.0.0.0", 9100, false},       {"255.255.255.255", 9100, false},
      {"192.168.1.50", 0, false},     {"192.168.1.50", 631, false},
      {"192.168.1.50", 65536, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    EXPECT_EQ(c.offered, offerableAddress(ip(c.address), c.port, own));
  }
}

}  // namespace
}  // namespace nubo
