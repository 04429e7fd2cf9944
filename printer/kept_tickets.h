// The bytes of the tickets the agent printed lately, kept so that a ticket can be seen again (as
// a picture) and printed again. A kept ticket's bytes are exactly what the printer was sent.
//
// Each ticket is one file of the folder (mode 0600, the folder 0700): a line of compact JSON
// (id, kind, time, outcome, error, size) and the bytes after it. At most kMaxKeptTickets tickets
// of at most kKeptTicketsAge are kept, kMaxKeptBytes in all; the oldest go first. A file that
// cannot be read makes the folder damaged: it is set aside whole (renamed to the folder's name
// with ".damaged", replacing an older one) and a new, empty one is begun, so damage never stops
// the agent.
//
// Thread-safe: the job loop keeps tickets while the panel lists and reads them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/timestamp.h"

namespace nubo {

inline constexpr const char* kKeptTicketsFolder = "tickets";
inline constexpr const char* kKeptTicketsDamagedSuffix = ".damaged";
inline constexpr std::size_t kMaxKeptTickets = 50;
inline constexpr std::size_t kMaxKeptBytes = 8u << 20;
inline constexpr std::chrono::hours kKeptTicketsAge{24};
// The error of a ticket whose bytes are no longer kept.
inline constexpr const char* kTicketGone = "este ticket ya no está guardado";

struct KeptTicket {
  std::string ID;        // the activity entry's: the job's id, or a local test's
  std::string Kind;      // the activity entry's: "ticket" or "test"
  Timestamp At;          // when it was printed
  bool OK = false;       // the print's outcome
  std::string Error;     // its error, empty on success
  std::size_t Size = 0;  // bytes
};

class KeptTickets {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What load() found.
  struct Loaded {
    std::size_t kept = 0;
    std::size_t dropped = 0;  // too old or too many, removed
    bool setAside = false;    // the folder was damaged and moved aside
    Error err;                // the folder could not be made, read or moved
  };

  // folder: the kept tickets' folder (made by load()); empty keeps nothing anywhere.
  explicit KeptTickets(std::string folder = {}) : folder_(std::move(folder)) {}

  // Reads the folder, making it when missing; see the file's comment for a damaged one.
  Loaded load(Time now) EXCLUDES(mu_);

  // Keeps ticket with its bytes, replacing a kept ticket of the same id, then drops what is
  // beyond the limits. A ticket larger than kMaxKeptBytes is not kept.
  Error keep(KeptTicket ticket, std::string_view bytes, Time now) EXCLUDES(mu_);

  // The tickets kept and not older than kKeptTicketsAge at now, newest first.
  std::vector<KeptTicket> list(Time now) const EXCLUDES(mu_);
  std::optional<KeptTicket> find(const std::string& id, Time now) const EXCLUDES(mu_);

  // The bytes of the ticket id, as the printer was sent them; kTicketGone when they are not
  // kept any more (or their file was lost).
  Error bytesOf(const std::string& id, Time now, std::string& out) const EXCLUDES(mu_);

  // Removes every kept ticket (at an unpairing).
  Error clear() EXCLUDES(mu_);

 private:
  struct Entry {
    KeptTicket ticket;
    std::string file;  // name in the folder
  };

  // Removes from entries_ what the limits leave out; the files to delete.
  std::vector<std::string> pruneLocked(Time now) REQUIRES(mu_);
  void removeFiles(const std::vector<std::string>& files) const;

  const std::string folder_;
  mutable Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // newest first
};

}  // namespace nubo
