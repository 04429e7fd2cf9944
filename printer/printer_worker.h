// The one thread that talks to the printer. Documents wait in one queue and go out one at a
// time in queue order, so cloud jobs, test tickets and drawer pulses never interleave on the
// paper. Printer checks go through the same queue.
//
// A printer that stops taking data, or waits for paper or a closed cover before it can finish a
// document, holds that document; while it does, later documents and checks for the same printer
// are answered at once with its status (they are never queued behind it, and nothing of them is
// written), and whoever listens (the panel) hears the status as soon as the port tells it. A
// document for another printer gives the held one up. Callers stop waiting when their context
// ends; the stop wakes a document that waits on the printer through an eventfd.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "printer/printer_port.h"

namespace nubo {

// Error of a document queued after the stop, or still waiting in the queue at the stop.
inline constexpr const char* kPrinterStoppedText = "la impresora ya no acepta trabajos";

class PrinterWorker;

// A document handed to the worker. Its outcome may come long after its caller stopped waiting
// (a printer that waits for paper): the job loop then takes it up through whenDone().
class PrintJob {
 public:
  enum class Stage {
    Done,   // its outcome is known
    Held,   // its printer holds it: no paper, cover open, or not taking data
    Ended,  // the caller's context ended first
  };
  // Waits until the document is done or ctx ends; when untilHeld, also until it is held.
  Stage wait(const Context& ctx, bool untilHeld = true);
  // The outcome, once done.
  PrintOutcome outcome() const;
  // What its printer tells later documents, once held.
  Error heldError() const;
  // Takes it out of the queue when it has not started: nothing of it will ever be written.
  // False when it has started (or is done).
  bool withdraw();
  // Runs fn once the document is done: at once (here) when it is, otherwise on the worker's
  // thread, outside the worker's lock. fn must not wait.
  void whenDone(std::function<void()> fn);

  struct Task;  // shared with the worker's thread

 private:
  friend class PrinterWorker;
  struct Shared;
  PrintJob(std::shared_ptr<Shared> queue, std::shared_ptr<Task> task)
      : queue_(std::move(queue)), task_(std::move(task)) {}
  std::shared_ptr<Shared> queue_;
  std::shared_ptr<Task> task_;
};

class PrinterWorker {
 public:
  // Starts the worker's thread.
  explicit PrinterWorker(std::shared_ptr<PrinterPort> port);
  // Stops with no grace: whatever is still queued fails, a document waiting on its printer is
  // woken and given up.
  ~PrinterWorker();
  PrinterWorker(const PrinterWorker&) = delete;
  PrinterWorker& operator=(const PrinterWorker&) = delete;

  // Queues the document for target. When a document for the same target is held, the new one
  // is done at once with that printer's refusal and nothing of it is written.
  PrintJob submit(std::string target, std::string document, std::string documentName);

  // Queues the document and waits until it is done, held (the result is then the printer's
  // refusal; the document goes on in the worker, unwatched) or ctx ends. A document that has not
  // started when ctx ends is taken out of the queue and never printed; the result is then ctx's
  // error. One already being written goes on, unwatched.
  Error print(const Context& ctx, std::string target, std::string document,
              std::string documentName);

  // Checks target through the queue, between documents, so that a check that talks to the
  // printer never overlaps a document; while a document for target is held, its status comes at
  // once. Nothing when ctx ends first, or after the stop.
  std::optional<PrinterStatus> check(const Context& ctx, std::string target);

  // Asks target for its drawer sensor's level through the queue, as check() does. Nothing when
  // the printer does not say, while a document for target is held (nothing is asked then), when
  // ctx ends first, or after the stop.
  std::optional<bool> drawerLevel(const Context& ctx, std::string target);

  // The port itself, for checks that must not wait behind a document (they only look at the
  // file system).
  PrinterPort& port();

  // Runs listener with every status the port tells while a document is on its way (held, going
  // again, learned). On the worker's thread, never under the worker's queue lock. Returns the
  // number that removes it: once removeStatusListener returns, it is not running and will not
  // run again.
  int addStatusListener(std::function<void(const PrinterStatus&)> listener);
  void removeStatusListener(int id);

  // Takes no more work and fails what is queued; a document in progress goes on. The quit's
  // first step, so that nobody waits for the printer while the rest stops.
  void close();
  // close(), then waits up to limit for a document in progress, then wakes it and gives it up;
  // the thread is joined (or, when even that does not end it within limit again, left behind).
  // Calling again does nothing.
  void stop(std::chrono::milliseconds limit);

 private:
  // Queues a check (or a drawer question) and waits for it; nothing when it did not run.
  std::shared_ptr<PrintJob::Task> runCheck(const Context& ctx, std::string target,
                                           bool drawerQuestion);

  std::shared_ptr<PrintJob::Shared> queue_;
  std::thread thread_;
};

}  // namespace nubo
