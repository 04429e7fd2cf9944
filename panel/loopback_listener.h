// The panel's listening socket on the loopback address.
#pragma once

namespace nubo {

// Listens on 127.0.0.1:port (0: a free port the system picks) with address reuse, close-on-exec.
// Returns the descriptor, or -1 with errno set; *boundPort, when given, gets the port.
int listenOnLoopback(int port, int* boundPort = nullptr);

}  // namespace nubo
