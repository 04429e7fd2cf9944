/*
 * Joins two sources of network printers: the announcements held by MdnsBrowser and the hosts that
 * answered the last scan, held in probed_. printers() merges them on each call, and scan()
 * replaces probed_ as a whole before it returns the same merged list.
 */
#include "printer/network_discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <set>

#include "core/json_writer.h"
#include "printer/mdns_browser.h"

namespace nubo {

void writeJSON(JsonWriter& w, const NetworkPrinter& p) {
  w.beginObject()
      .member("name", p.Name)
      .member("address", p.Address)
      .member("port", static_cast<int64_t>(p.Port))
      .member("target", p.Target)
      .member("found", p.Found)
      .endObject();
}

std::string ipv4Text(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string networkTarget(in_addr address, int port) {
  return "tcp://" + ipv4Text(address) + ":" + std::to_string(port);
}

bool offerableAddress(in_addr address, int port, const std::vector<in_addr>& own) {
  if (port <= 0 || port > 65535 || port == kIppPort) return false;
  const std::uint32_t a = ntohl(address.s_addr);
  // Nothing is a printer at "any", the broadcast, a multicast address or the loopback network.
  if (a == INADDR_ANY || a == INADDR_BROADCAST || IN_MULTICAST(a) || (a >> 24) == 127) {
    return false;
  }
  for (const in_addr& mine : own) {
    if (mine.s_addr == address.s_addr) return false;
  }
  return true;
}

std::vector<in_addr> ownAddresses() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    }
  }
  ::freeifaddrs(list);
  return out;
}

NetworkDiscovery::NetworkDiscovery(bool browse, std::function<void()> onChange, ProbeLimits limits)
    : limits_(limits) {
  if (browse) browser_ = std::make_unique<MdnsBrowser>(std::move(onChange));
}

// Defined here because the header only declares MdnsBrowser, and unique_ptr needs the whole type
// to delete it.
NetworkDiscovery::~NetworkDiscovery() = default;

std::vector<NetworkPrinter> NetworkDiscovery::printers() const {
  std::vector<NetworkPrinter> all;
  if (browser_) all = browser_->printers();
  {
    MutexLock lock(mu_);
    all.insert(all.end(), probed_.begin(), probed_.end());
  }
  std::set<std::string> seen;
  std::vector<NetworkPrinter> out;
  for (NetworkPrinter& p : all) {
    // Announced printers come first, so one that was also probed keeps its announced name instead
    // of its bare address.
    if (seen.insert(p.Target).second) out.push_back(std::move(p));
  }
  return out;
}

std::vector<NetworkPrinter> NetworkDiscovery::scan(const Context& ctx) {
  {
    // scanMu_ is held for the whole probe but mu_ only to store the result, so printers() does not
    // wait for a running probe.
    MutexLock one(scanMu_);
    std::vector<NetworkPrinter> found;
    for (const in_addr& host : probeHosts(hostsToProbe(probedInterfaces()), limits_, ctx)) {
      found.push_back(NetworkPrinter{ipv4Text(host), ipv4Text(host), limits_.port,
                                     networkTarget(host, limits_.port), "probe"});
    }
    MutexLock lock(mu_);
    probed_ = std::move(found);
  }
  return printers();
}

}  // namespace nubo
