// Network ticket printers found without the user's help, to be offered in the panel beside the
// USB ones; choosing one stores its tcp://ADDRESS:PORT target.
//
// Two ways: the printers that announce raw printing over mDNS/DNS-SD (_pdl-datastream._tcp),
// heard through the Avahi daemon when it runs (mdns_browser.h); and, on request, a probe of this
// computer's own IPv4 networks on port 9100 that keeps only the hosts answering a real-time
// status question as a ticket printer does (network_probe.h). Port 631 (IPP) is never offered:
// it takes ESC/POS bytes and drops them silently.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "printer/network_probe.h"

namespace nubo {

class JsonWriter;
class MdnsBrowser;

// One network printer found.
struct NetworkPrinter {
  std::string Name;     // "name": as it announces itself, or its address when probed
  std::string Address;  // "address": its IPv4 address
  int Port = 0;         // "port"
  std::string Target;   // "target": tcp://ADDRESS:PORT, the printer target when it is chosen
  std::string Found;    // "found": "mdns" (it announced itself) or "probe" (it answered)

  bool operator==(const NetworkPrinter&) const = default;
};

void writeJSON(JsonWriter& w, const NetworkPrinter& p);

// An IPv4 address as text (192.168.1.50).
std::string ipv4Text(in_addr address);
// tcp://ADDRESS:PORT of an IPv4 address.
std::string networkTarget(in_addr address, int port);

// Whether an announced address may be offered as a printer: a unicast IPv4 address that is not
// one of this computer's own (loopback included), with a port other than 0 and 631.
bool offerableAddress(in_addr address, int port, const std::vector<in_addr>& own);

// This computer's IPv4 addresses, loopback included.
std::vector<in_addr> ownAddresses();

class NetworkDiscovery {
 public:
  // browse: listen to mDNS announcements through the Avahi daemon (when it runs). onChange runs
  // when the announced printers change, on the browser's thread.
  explicit NetworkDiscovery(bool browse, std::function<void()> onChange = nullptr,
                            ProbeLimits limits = {});
  ~NetworkDiscovery();
  NetworkDiscovery(const NetworkDiscovery&) = delete;
  NetworkDiscovery& operator=(const NetworkDiscovery&) = delete;

  // The printers announced now, then those the last probe found that did not announce
  // themselves, each target once.
  std::vector<NetworkPrinter> printers() const EXCLUDES(mu_);

  // Probes this computer's networks (one probe at a time; a second waits for the first) and
  // keeps what answered; then printers(). Takes a few seconds at most, less when ctx ends.
  std::vector<NetworkPrinter> scan(const Context& ctx) EXCLUDES(mu_, scanMu_);

 private:
  const ProbeLimits limits_;
  std::unique_ptr<MdnsBrowser> browser_;
  Mutex scanMu_;  // held for a whole probe
  mutable Mutex mu_;
  std::vector<NetworkPrinter> probed_ GUARDED_BY(mu_);
};

}  // namespace nubo
