// Shows the ESC/POS bytes sent to the ticket printer as text a person can read: the printed text
// as it is, each known command named in brackets, and every other byte in hexadecimal.
#pragma once

#include <string>
#include <string_view>

namespace nubo {

// Each output line is either one line of paper, with the commands met inside it named in place
// ("TOTAL [ESC E 1: negrita sí]6,00"), or a command met at the start of a line, alone on its
// line ("[ESC a 1: centrado]"). Only printable ASCII is shown as text; what is not understood
// is shown as hexadecimal bytes ("[1b 7a]"). With lastOnly, only the last document is shown:
// from the last initialise (ESC @) on, since a printer file collects documents one after another.
std::string readableTicket(std::string_view bytes, bool lastOnly = false);

}  // namespace nubo
