// The job loop: long-polls the service for print jobs, prints each one once, posts every outcome,
// follows the drawer pin the service sends and uploads the drawer openings after each answered
// poll. Also the pieces that stand on their own: the poll reply and how it is read, the result
// path and body, and how the loops react when the service drops the pairing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/drawer_upload.h"
#include "cloud/printed_jobs.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "printer/printer_port.h"

namespace nubo {

class App;
class CloudService;
class KeptTickets;
class PrintGate;

inline constexpr const char* kJobsPollPath = "/api/pos-agent/jobs?wait=15";
// The reason given to unpairLocal when the service no longer knows our token.
inline constexpr const char* kDroppedByService = "Se ha desvinculado desde el panel de Velanu";
// The start of a ticket's refusal while the record of printed jobs cannot be kept; the cause
// follows.
inline constexpr const char* kJobsRecordRefusal =
    "no se puede guardar el registro de tickets impresos: ";
// The refusal of a job whose printing began before and whose outcome never came (the agent
// stopped in between, or the printer failed after some of its bytes): it may be on paper.
inline constexpr const char* kMayHavePrinted =
    "puede que se imprimiera: compruébalo en la impresora";

struct Job {
  std::string ID;       // "id"
  std::string Kind;     // "kind"
  std::string Payload;  // "payload": standard base64 of the bytes to print
};

struct JobsReply {
  std::vector<Job> Jobs;             // "jobs": absent or null means none
  std::optional<int64_t> DrawerPin;  // "drawer_pin": absent or null means no change
};

// Reads a poll reply. Keys match without regard to letter case, unknown keys are ignored, null
// counts as absent; a "drawer_pin" that is not an integer, a job that is not an object or a
// member of the wrong type makes the whole reply a failure.
Error decodeJobsReply(std::string_view body, JobsReply& out);

// "/api/pos-agent/jobs/ID/result" with the id as one escaped path segment: the id comes from
// the service and must not be able to point the post at another endpoint.
std::string jobResultPath(std::string_view id);

// {"ok":true} or {"ok":false,"error":text}.
std::string jobResultBody(const Error& jobError);

// Reaction to errUnpaired for a request sent with tokenSent: forgets the pairing, unless a new
// pairing has replaced that token while the request was in flight.
void forgetDroppedPairing(App& app, const std::string& tokenSent);

class WorkLoop {
 public:
  // printedJobsPath is the file of the ids printed within the last hour (see PrintedJobs), read
  // here; empty keeps them in memory only. kept, when given, keeps the bytes of each ticket sent
  // to the printer.
  WorkLoop(App& app, CloudService& cloud, PrintGate& printer, Clock& clock,
           std::string printedJobsPath = {}, KeptTickets* kept = nullptr);

  // Runs until ctx ends. Cancelling ctx stops polling and printing at once; a job result being
  // posted then still has until cutResults(). The results of tickets that their printer held
  // (waiting for paper, or not taking data) are posted, as they come, by a thread of the loop's
  // own, which ends with it.
  void workLoop(const Context& ctx);
  // Prints one job (unless its id was printed within the last hour, before a restart too, or its
  // printing began and its outcome never came: that one is refused with kMayHavePrinted) and
  // posts its outcome; a printed job's id is on disk before its result is posted. A ticket its
  // printer holds is not waited for: it shows as waiting, and its outcome is posted when it
  // comes (see workLoop); the service sending it again meanwhile gets no second copy. While the
  // record of printed jobs cannot be kept the job is refused unprinted: printed, it could print
  // again after a restart.
  void runJob(const Context& ctx, const std::string& id, const std::string& kind,
              const std::string& payload);
  // Ends the grace of a result post in flight. Safe from any thread.
  void cutResults() const { results_.cancel(); }

  // The ids printed within the last hour (tests, while no loop runs).
  const std::map<std::string, std::chrono::system_clock::time_point>& doneIDs() const
      NO_THREAD_SAFETY_ANALYSIS {
    return printed_.ids();
  }

 private:
  // Records, lists and posts the outcome of a ticket; a ticket that was held replaces its
  // waiting entry in the activity. bytes, when given, is the ticket as sent to the printer, kept
  // for the panel's picture and reprint; started is when it went to the printer.
  void settle(const Context& ctx, const std::string& id, const std::string& kind,
              const PrintOutcome& outcome, bool wasHeld = false, const std::string* bytes = nullptr,
              std::chrono::system_clock::time_point started = {}) EXCLUDES(recordMu_);
  // The late results' thread: settles held tickets as their outcomes come, until ctx ends.
  void settleLate(const Context& ctx);
  Error postResult(const Context& ctx, const std::string& id, const Error& jobError);
  // Shows the record's standing problem (or its end) in the panel and the status reports.
  void publishRecordState() REQUIRES(recordMu_);

  App& app_;
  CloudService& cloud_;
  PrintGate& printer_;
  Clock& clock_;
  DrawerUpload upload_;
  const Context results_ = Context::background().withCancel();

  // The record of printed jobs: the loop's thread and the late results' thread.
  Mutex recordMu_;
  PrintedJobs printed_ GUARDED_BY(recordMu_);

  // The tickets that their printer holds; shared with the printer worker, whose thread hands
  // their outcomes in, even after this loop is gone.
  struct HeldTickets;
  std::shared_ptr<HeldTickets> held_;

  // Keeps the bytes of each ticket that reached the printer; it locks for itself, as the loop's
  // thread and the late results' thread both hand tickets in.
  KeptTickets* const kept_;
};

}  // namespace nubo
