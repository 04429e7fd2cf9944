// One agent's parts below the panel, as start-up wires them, for the tests of the service link and
// of the layers above: the printer side (printer_parts.h) and the service link to
// settings.serverURL.
#pragma once

#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "tests/support/printer_parts.h"

namespace nubo::test {

struct AgentParts : PrinterParts {
  using PrinterParts::PrinterParts;

  CloudLink cloud{app, cloudClient()};
};

}  // namespace nubo::test
