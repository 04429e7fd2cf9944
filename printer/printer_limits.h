// The time limits of talking to a printer, in one record so tests can shorten them.
#pragma once

#include <chrono>

namespace nubo {

struct PrinterLimits {
  // Name lookup and connection of a network printer, together.
  std::chrono::milliseconds connect{5000};
  // The answers to a status question.
  std::chrono::milliseconds answer{500};
  // A printer that takes no byte of a document for this long, or answers nothing at all while
  // the agent waits for its word, is not taking data: the document is held.
  std::chrono::milliseconds stall{10000};
  // A status younger than this stands for the next document (one heartbeat).
  std::chrono::milliseconds statusAge{30000};
  // A document held (no paper, cover open, not taking data) is given up after this: its result
  // is then "la impresora no terminó el ticket".
  std::chrono::milliseconds hold{std::chrono::minutes(10)};
  // While the agent waits for a printer's word on a document, it asks for its status this often.
  std::chrono::milliseconds statusEvery{1000};
  // A printer not yet known to confirm gets this long, while it says it is well, to answer the
  // process ID request, and as long again for the transmit-status request; then it is taken
  // for one that cannot confirm, until the next start or printer choice.
  std::chrono::milliseconds learn{2000};
  // A printer known to confirm that says it is well but has not confirmed a document after
  // this long is no longer trusted to: the document's outcome is not known.
  std::chrono::milliseconds confirm{30000};
};

}  // namespace nubo
