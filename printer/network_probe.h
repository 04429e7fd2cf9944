// The probe of this computer's own IPv4 networks for ticket printers: every host of each network
// (at most the /24 around this computer's address) is tried on port 9100, many at once, each
// with a short limit; a host that takes the connection is asked DLE EOT 1 and kept only when it
// answers a well-formed status byte, as a ticket printer does. Never port 631.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/context.h"

namespace nubo {

struct ProbeLimits {
  std::chrono::milliseconds connect{800};  // for a host to take the connection
  std::chrono::milliseconds answer{500};   // for its answer to the status question
  std::chrono::milliseconds whole{4000};   // for the whole probe
  int atOnce = 256;                        // connections open at the same time
  int port = 9100;
};

// IPP's port: a printer there speaks IPP, not ESC/POS, so it is never probed or offered.
inline constexpr int kIppPort = 631;

// An IPv4 address of an interface and its netmask, in network byte order.
struct InterfaceAddress {
  in_addr address;
  in_addr netmask;
};

// The IPv4 addresses of this computer's interfaces that are up, loopback left out.
std::vector<InterfaceAddress> probedInterfaces();

// The hosts to try for these interfaces, in order, each once: the hosts of each network (its
// network and broadcast addresses left out, for masks up to /30), a network larger than a /24
// cut to the /24 around the interface's address; none of this computer's own addresses.
std::vector<in_addr> hostsToProbe(const std::vector<InterfaceAddress>& interfaces);

// Tries every host on limits.port and returns, in the order of hosts, those that answered as a
// ticket printer. Nothing when the port is 631 (IPP). Ends within limits.whole, or when ctx ends.
std::vector<in_addr> probeHosts(const std::vector<in_addr>& hosts, const ProbeLimits& limits,
                                const Context& ctx);

}  // namespace nubo
