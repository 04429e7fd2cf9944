// One document on its way to a printer: the line to it (a device file, a plain file or a network
// printer), written without ever parking the worker for good, and the wait for the printer's own
// word that it has printed the whole document.
//
// A printer that takes no byte for PrinterLimits::stall holds the document: its owner hears why
// (the kernel's word on a USB printer, else nothing) and the write goes on waiting, for the hold
// limit at most. After the bytes, a printer that can answer is asked to say when it has printed
// them (the process ID response, or the transmit-status request), in a write of its own; while
// it has not, its status is asked every second, and paper out or an open cover holds the
// document as well.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "printer/printer_limits.h"
#include "printer/printer_port.h"
#include "printer/printer_replies.h"
#include "printer/realtime_status.h"

namespace nubo {

// The error of a document given up before the printer said it had printed it.
inline constexpr const char* kNotFinishedError = "la impresora no terminó el ticket";
// The error of a document ended before any byte of it went out.
inline constexpr const char* kNotSentError = "el documento no llegó a la impresora";

// What the agent knows of how a printer confirms a document.
enum class ProofMode {
  Unknown,         // it answers status questions; how it confirms is not known yet
  ProcessId,       // it answers the process ID request
  TransmitStatus,  // it answers only the transmit-status request
  None,            // it cannot confirm: one-way, or it did not answer either request
};

// The open line to a printer target for one document.
class PrinterLine {
 public:
  PrinterLine() = default;
  PrinterLine(const PrinterLine&) = delete;
  PrinterLine& operator=(const PrinterLine&) = delete;
  ~PrinterLine() { close(); }

  // Opens target: a network printer is connected to (within limits.connect); a character device
  // is opened for reading too when this user may, so that the printer can answer; a plain file
  // is opened for appending and created with mode 0644 when missing (never under /dev). Nothing
  // waits: not a FIFO that nobody reads, not a serial line without carrier. Errors read
  // "open PATH: cause" or "connect tcp://…: cause".
  Error open(const std::string& target, const PrinterLimits& limits);

  int fd() const { return fd_; }
  bool canRead() const { return canRead_; }
  bool network() const { return network_; }
  const std::string& shown() const { return shown_; }

  // The kernel's word on a USB printer (LPGETSTATUS on /dev/usb/lp*), which it gives even while
  // a write waits: paper out, or a fault (offline, in error). Nothing when the line cannot tell,
  // or when the printer says it is well.
  std::optional<PrinterCondition> kernelCondition() const;

  // Appends what the printer has sent, without waiting. False once the line has ended (the
  // printer hung up, closed the connection or was unplugged).
  bool readNow(std::string& into);

  void close();

 private:
  int fd_ = -1;
  bool network_ = false;
  bool canRead_ = false;
  bool usbLp_ = false;
  std::string shown_;
};

// What the kernel's status byte of a USB printer (LPGETSTATUS) says: paper out, or a fault when
// the printer is offline or in error; nothing when it is well.
std::optional<PrinterCondition> conditionOfLpStatus(int status);

// What a document's printer hears from the road, besides the outcome.
struct DocumentEvents {
  // The printer cannot go on: why, or nothing when it is not taking data or not answering.
  std::function<void(std::optional<PrinterCondition>)> held;
  // It goes on again, in this condition.
  std::function<void(PrinterCondition)> going;
  // A process ID came back that is not this document's (a late word on an earlier one).
  std::function<void(const ProcessId&)> otherWord;
};

struct DocumentEnd {
  PrintOutcome outcome;
  // What the printer showed itself to be: mode as given unless this document taught better.
  ProofMode mode = ProofMode::None;
  // Its last word on its own condition during the document; nothing when it said none.
  std::optional<PrinterCondition> said;
};

// Writes document on line and, when mode is not None and the line can read, waits for the
// printer's word on it. The document is given up when watch says so (the outcome's error is
// then kNotFinishedError, or kNotSentError when nothing went out) or after the hold limit.
DocumentEnd runDocument(PrinterLine& line, std::string_view document, ProofMode mode,
                        const ProcessId& id, const PrinterLimits& limits, DocumentWatch& watch,
                        const DocumentEvents& events);

}  // namespace nubo
