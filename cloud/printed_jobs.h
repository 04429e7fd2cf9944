// The road of the jobs printed lately, kept in memory and in a file of the data folder, so that a
// ticket is not printed twice when the service sends its job again, across a restart too.
//
// The file holds one line per step of a job: the time (RFC 3339), a space, the job's id in base64
// (ids come from the service and may hold any byte, a line break included), for the steps other
// than the last a space and the step's word, and a line break. "sending" goes in before the
// job's first byte goes to the printer, a line of the id alone once it has printed, "unsent" when
// nothing of it reached the printer after all (it may then print when the service sends it
// again). A job whose last line is "sending" has an unknown fate: the agent stopped (or the
// printer failed) between its first byte and its outcome, and printing it again is how a ticket
// comes out twice, so it is never printed again automatically. Each line is appended and flushed
// to disk before the step goes on. Only whole lines
// count: what follows the last line break is an append that a crash or power cut cut off, and is
// dropped. A line that cannot be read makes the file damaged: it is copied aside and the lines
// that could be read are kept. The file is rewritten, durably and whole, at load() when it holds
// more than the recent ids, and later when its forgotten lines outnumber the recent ones.
//
// The file is the only thing that keeps a ticket from printing twice across a restart, so a file
// that cannot be read or appended (a folder, a link, a FIFO or a file of another account in its
// place, a full disk) is a standing problem: ready() says so before each ticket, until the file
// works again. Only a regular file is read or appended, never through a link, and never waiting
// on a FIFO.
//
// Used by one thread at a time (the job loop's).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>

#include "core/error.h"

namespace nubo {

// The file's name in the data folder, and where a damaged one is copied.
inline constexpr const char* kPrintedJobsFile = "printed-jobs";
inline constexpr const char* kPrintedJobsDamagedSuffix = ".damaged";
// How long a printed job's id keeps a second copy of it from being printed.
inline constexpr std::chrono::hours kDoneIDsKeep{1};

class PrintedJobs {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What load() found in the file.
  struct Loaded {
    std::size_t kept = 0;        // ids printed within kDoneIDsKeep of now
    std::size_t unsure = 0;      // of those, ids whose printing began and never ended
    std::size_t dropped = 0;     // whole lines left out: older ids, repeated ids, empty lines
    bool tornTail = false;       // the file ended inside a line, which was dropped
    std::size_t unreadable = 0;  // lines that are no id and time; the file was copied aside
    Error err;                   // reading, copying aside or rewriting failed
  };

  // With an empty path the ids live in memory only.
  explicit PrintedJobs(std::string path = {}) : path_(std::move(path)) {}

  // Replaces the ids in memory with those the file holds from within kDoneIDsKeep of now (an id
  // found twice keeps its latest time), and rewrites the file with only them when it holds
  // anything else. A missing file is an empty one and is not created here. When a line cannot be
  // read the file is first copied to path + ".damaged" (mode 0600, replacing an older copy); when
  // that copy fails the file is not rewritten here.
  Loaded load(Time now);

  bool contains(const std::string& id) const { return ids_.contains(id); }
  // Whether printing id began and its outcome never came (in a run before this one, or a
  // failure after some of its bytes reached the printer).
  bool unsure(const std::string& id) const { return sending_.contains(id); }

  // Whether a ticket may print now: the file was read at load and takes an append. Tries again
  // what failed before (a load, an append), so a problem ends as soon as its cause does. The
  // error is the standing problem's cause.
  Error ready(Time now);
  // The standing problem as the last load, append or ready() left it; empty when there is none.
  const Error& problem() const { return problem_; }

  // Remembers that id's first byte is about to go to the printer, and appends that to the file
  // flushed to disk. On an error the file does not have it and nothing may be sent: the error is
  // a standing problem, as for record().
  Error recordSending(const std::string& id, Time now);
  // Remembers id as printed at now, and appends it to the file flushed to disk (fdatasync). The
  // error says only that the file does not have it: memory has it all the same. A failed append
  // is a standing problem until ready() has rewritten the file.
  Error record(const std::string& id, Time now);
  // Forgets that id's printing began: nothing of it reached the printer. When the file does not
  // get it, id stays unsure after a restart, which errs on the safe side.
  Error recordUnsent(const std::string& id, Time now);

  // Forgets, in memory, the ids printed (or begun) more than kDoneIDsKeep before now.
  void forgetOld(Time now);

  // Rewrites the file with the ids in memory when it holds more forgotten lines than ids, or
  // anything but whole lines of ids (an append failed, or a rewrite at load did).
  Error compactIfDue();

  const std::map<std::string, Time>& ids() const { return ids_; }
  const std::map<std::string, Time>& unsureIds() const { return sending_; }
  const std::string& path() const { return path_; }
  // The lines the file holds as far as this object knows (tests and the benchmark).
  std::size_t fileLines() const { return fileLines_; }

 private:
  Error rewrite();
  // Opens the file for an append, creating it when missing (*created is then set).
  int openForAppend(bool& created, Error& err);
  // Appends one line and flushes it.
  Error append(std::string line);

  const std::string path_;
  std::map<std::string, Time> ids_;      // printed
  std::map<std::string, Time> sending_;  // begun, no outcome yet (or never, before a restart)
  std::size_t fileLines_ = 0;
  // The file may end inside a line (an append or a rewrite failed): the next append starts with a
  // line break of its own, so the broken piece stays a line apart instead of spoiling a good one.
  bool brokenTail_ = false;
  // The file holds something other than whole lines of ids: the next compactIfDue() rewrites it.
  bool rewriteDue_ = false;
  // The file could not be read at the last load: nothing is known of what printed before.
  bool unread_ = false;
  // An append failed: the file lacks ids that memory has until a rewrite has worked.
  bool appendFailed_ = false;
  Error problem_;
};

}  // namespace nubo
