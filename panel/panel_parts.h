// The parts of the agent that the panel's routes act on. Made by start-up; every part outlives
// the panel server.
#pragma once

#include "core/app.h"

namespace nubo {

class CloudService;
class KeptTickets;
class NetworkDiscovery;
class PrintGate;

struct PanelParts {
  App& app;
  PrintGate& printer;
  CloudService& cloud;
  KeptTickets* kept = nullptr;  // the tickets printed lately; none kept when absent
  // The network printers found; absent, none are offered and the network is not searched.
  NetworkDiscovery* network = nullptr;
};

}  // namespace nubo
