// The one thread that talks to the printer. Documents wait in one queue and go out one at a
// time in queue order, so cloud jobs, test tickets and drawer pulses never interleave on the
// paper. Printer checks go through the same queue.
//
// A write that the device blocks (a printer that stopped reading) parks this worker's thread and
// nothing else: callers stop waiting when their context ends. It is the one thread that the
// agent's stop may have to leave behind; it then holds only the queue and the port, never the
// agent's state.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "printer/printer_port.h"

namespace nubo {

class PrinterWorker {
 public:
  // Starts the worker's thread.
  explicit PrinterWorker(std::shared_ptr<PrinterPort> port);
  // Stops with no grace: whatever is still queued fails.
  ~PrinterWorker();
  PrinterWorker(const PrinterWorker&) = delete;
  PrinterWorker& operator=(const PrinterWorker&) = delete;

  // Queues the document for target and waits for its result or for ctx to end. A document that
  // has not started when ctx ends is taken out of the queue and never printed; the result is
  // then ctx's error. One already being written goes on, unwatched.
  Error print(const Context& ctx, std::string target, std::string document,
              std::string documentName);

  // Checks target through the queue, between documents, so that a check that talks to the
  // printer never overlaps a document. Nothing when ctx ends first, or after stop.
  std::optional<PrinterStatus> check(const Context& ctx, std::string target);

  // The port itself, for checks that must not wait behind a document (they only look at the
  // file system).
  PrinterPort& port();

  // Takes no more work, fails what is queued, and waits up to limit for a write in progress.
  // A worker still blocked after that is left behind (detached); calling again does nothing.
  void stop(std::chrono::milliseconds limit);

  struct Queue;  // shared with the worker's thread

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// Error of a document queued after the stop.
inline constexpr const char* kPrinterStoppedText = "la impresora ya no acepta trabajos";

}  // namespace nubo
