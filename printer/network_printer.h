// The raw TCP connection to a network printer (tcp://HOST:PORT): connect within a limit, write
// the whole document without ever waiting for ever on a printer that stopped reading, close.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "printer/printer_target.h"

namespace nubo {

// Resolves the host and connects within limit, both together. A numeric address is used as it
// is; a name is resolved on a helper thread that is given up at the limit (the system's resolver
// cannot be interrupted; the helper ends on its own when the resolver does). On success *fd is
// a connected, non-blocking socket. Errors read "connect SHOWN: cause".
Error connectPrinter(const NetworkTarget& target, const std::string& shown,
                     std::chrono::milliseconds limit, int* fd);

// Writes every byte of data to the connected socket; fails when the printer takes no byte for
// stallLimit. Errors read "write SHOWN: cause" (broken pipe, connection timed out...).
Error sendToPrinter(int fd, std::string_view data, const std::string& shown,
                    std::chrono::milliseconds stallLimit);

// Ends the connection after the last byte (the printer sees the end of the document) and
// closes the socket.
void closePrinterConnection(int fd);

}  // namespace nubo
