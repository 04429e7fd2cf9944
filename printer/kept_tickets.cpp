/*
 * Keeps printed tickets as files and an index of them in memory, entries_, newest first. load()
 * must run first, since it makes the folder and fills the index; keep() then writes a file and
 * puts its entry at the front, and both apply the limits through pruneLocked. Lists and lookups
 * are answered from the index, while bytesOf goes back to the file. The mutex covers the index
 * only: file work is done outside it, so a file can vanish between a lookup and its read.
 */
#include "printer/kept_tickets.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/file_util.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/random_hex.h"

namespace nubo {

namespace {

constexpr std::string_view kSuffix = ".ticket";

// The header must stay on one line, since parseTicket ends it at the first newline; the ticket's
// bytes after it may hold newlines freely.
std::string headerOf(const KeptTicket& t) {
  JsonWriter w;
  w.beginObject()
      .member("id", t.ID)
      .member("kind", t.Kind)
      .member("at", t.At.rfc3339())
      .member("ok", t.OK)
      .member("error", t.Error)
      .member("size", static_cast<int64_t>(t.Size))
      .endObject();
  return w.take() + "\n";
}

// The ticket a file's text holds, its bytes from *bytesAt on; nothing when the text is not one.
std::optional<KeptTicket> parseTicket(std::string_view text, std::size_t* bytesAt) {
  const std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  boost::json::value v;
  if (parseJSON(text.substr(0, end), v)) return std::nullopt;
  KeptTicket t;
  std::string at;
  // Starts at -1 so that a size never filled in is refused below.
  int64_t size = -1;
  if (decodeObject(v, {field("id", t.ID), field("kind", t.Kind), field("at", at), field("ok", t.OK),
                       field("error", t.Error), field("size", size)})) {
    return std::nullopt;
  }
  std::optional<Timestamp> when = Timestamp::parse(at);
  // The size must match what follows the newline exactly, which exposes a cut or lengthened file:
  // with the newline at 90 and 591 bytes of text, it must be 591 - 90 - 1 = 500.
  if (!when || size < 0 || static_cast<uint64_t>(size) != text.size() - end - 1) {
    return std::nullopt;
  }
  t.At = *when;
  t.Size = static_cast<std::size_t>(size);
  if (bytesAt) *bytesAt = end + 1;
  return t;
}

KeptTickets::Time timeOf(const Timestamp& t) {
  using namespace std::chrono;
  return KeptTickets::Time(duration_cast<system_clock::duration>(seconds(t.unixSeconds)) +
                           duration_cast<system_clock::duration>(nanoseconds(t.nanos)));
}

// A ticket of exactly the age limit is still kept, and one dated after now has a negative age, so
// it is not too old.
bool tooOld(const KeptTicket& t, KeptTickets::Time now) {
  return now - timeOf(t.At) > kKeptTicketsAge;
}

}  // namespace

KeptTickets::Loaded KeptTickets::load(Time now) {
  Loaded out;
  {
    MutexLock lock(mu_);
    // Emptied first, so that an early return with an error leaves no entries from before.
    entries_.clear();
  }
  if (folder_.empty()) return out;

  std::vector<Entry> found;
  bool damaged = false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place counts as damage even
  // when it leads to a directory.
  if (::lstat(folder_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    damaged = true;
  } else if (DIR* dir = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = folder_ + "/" + name;
      if (!name.ends_with(kSuffix)) {
        // A write cut short by a crash leaves its temporary file; anything else is not ours.
        if (name.ends_with(".tmp")) {
          ::unlink(path.c_str());
          continue;
        }
        damaged = true;
        break;
      }
      std::string text;
      std::optional<KeptTicket> t;
      // The 4096 bytes over the limit leave room for the header line, as kMaxKeptBytes counts only
      // the ticket's own bytes.
      if (!readFile(path, text, kMaxKeptBytes + 4096)) t = parseTicket(text, nullptr);
      if (!t) {
        damaged = true;
        break;
      }
      found.push_back({std::move(*t), name});
    }
    ::closedir(dir);
  } else if (errno != ENOENT) {
    damaged = true;
  }

  if (damaged) {
    const std::string aside = folder_ + kKeptTicketsDamagedSuffix;
    std::error_code ec;
    // A rename cannot replace a directory that has files in it, so the older damaged copy goes
    // first. Its error is not looked at here: if the copy is still in the way, the rename reports
    // it.
    std::filesystem::remove_all(aside, ec);
    if (::rename(folder_.c_str(), aside.c_str()) != 0) {
      out.err = pathError("rename", folder_, errno);
      return out;
    }
    out.setAside = true;
    // The files read so far moved away with the folder, so their entries would point at nothing.
    found.clear();
  }
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
    out.err = pathError("mkdir", folder_, errno);
    return out;
  }

  // pruneLocked favours what comes first, so the newest must lead; equal times are settled by file
  // name, to give the same order at each load.
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    return a.ticket.At > b.ticket.At || (a.ticket.At == b.ticket.At && a.file > b.file);
  });
  std::vector<std::string> gone;
  {
    MutexLock lock(mu_);
    entries_ = std::move(found);
    gone = pruneLocked(now);
    out.kept = entries_.size();
  }
  out.dropped = gone.size();
  removeFiles(gone);
  return out;
}

Error KeptTickets::keep(KeptTicket ticket, std::string_view bytes, Time now) {
  if (folder_.empty() || bytes.size() > kMaxKeptBytes) return {};
  // Set from the bytes themselves, whatever the caller filled in, because parseTicket refuses a
  // file whose size differs.
  ticket.Size = bytes.size();
  // Names sort by time; the random part keeps two tickets of one millisecond apart.
  char stamp[32];
  // Padded to 20 digits so that names compare as numbers do: 1700000000000 becomes
  // 00000001700000000000. Without the zeros, 999 would sort after 1000.
  std::snprintf(
      stamp, sizeof stamp, "%020lld",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
  const std::string name = std::string(stamp) + "-" + randomHex(4) + std::string(kSuffix);
  const std::string path = folder_ + "/" + name;
  const std::string tmp = path + ".tmp";
  std::string content = headerOf(ticket);
  content.append(bytes);
  // Written whole under another name and renamed, so a crash never leaves half a ticket under
  // its own name. Not flushed to disk: a kept ticket is a convenience, not a record.
  if (Error e = writeFreshFile(tmp, content, 0600)) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because the unlink may change errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return pathError("rename", path, err);
  }
  std::vector<std::string> gone;
  {
    MutexLock lock(mu_);
    // The older file of the same id is let go only now that the new one is in place, so a failed
    // write leaves the earlier ticket kept.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->ticket.ID == ticket.ID) {
        gone.push_back(it->file);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Goes to the front without sorting, taking the ticket to be the newest. The move must come
    // after the loop, which still compares ticket.ID.
    entries_.insert(entries_.begin(), Entry{std::move(ticket), name});
    std::vector<std::string> pruned = pruneLocked(now);
    gone.insert(gone.end(), pruned.begin(), pruned.end());
  }
  removeFiles(gone);
  return {};
}

// Walks from the newest, and an entry that does not fit is passed over without ending the walk:
// with 8 MiB allowed and sizes of 5, 4 and 2 MiB, the 4 is dropped (9 in all) and the 2 is kept
// (7).
std::vector<std::string> KeptTickets::pruneLocked(Time now) {
  std::vector<std::string> gone;
  std::size_t bytes = 0;
  std::vector<Entry> kept;
  for (Entry& e : entries_) {
    if (kept.size() < kMaxKeptTickets && !tooOld(e.ticket, now) &&
        bytes + e.ticket.Size <= kMaxKeptBytes) {
      bytes += e.ticket.Size;
      kept.push_back(std::move(e));
    } else {
      gone.push_back(e.file);
    }
  }
  entries_ = std::move(kept);
  return gone;
}

// Works on names already taken out of entries_, so it needs no lock and readers of the index do
// not wait for the disk.
void KeptTickets::removeFiles(const std::vector<std::string>& files) const {
  for (const std::string& f : files) ::unlink((folder_ + "/" + f).c_str());
}

std::vector<KeptTicket> KeptTickets::list(Time now) const {
  std::vector<KeptTicket> out;
  MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    // Age is checked again here because pruning happens only in load() and keep(), and a ticket
    // can pass the limit between them.
    if (!tooOld(e.ticket, now)) out.push_back(e.ticket);
  }
  return out;
}

std::optional<KeptTicket> KeptTickets::find(const std::string& id, Time now) const {
  MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.ticket.ID == id && !tooOld(e.ticket, now)) return e.ticket;
  }
  return std::nullopt;
}

Error KeptTickets::bytesOf(const std::string& id, Time now, std::string& out) const {
  std::string file;
  {
    MutexLock lock(mu_);
    for (const Entry& e : entries_) {
      if (e.ticket.ID == id && !tooOld(e.ticket, now)) {
        file = e.file;
        break;
      }
    }
  }
  out.clear();
  std::string text;
  std::size_t at = 0;
  // The file may have been pruned since the lock was released; that reads as a ticket gone, with
  // out left empty. Parsing again finds where the bytes start and checks their length.
  if (file.empty() || readFile(folder_ + "/" + file, text, kMaxKeptBytes + 4096) ||
      !parseTicket(text, &at)) {
    return Error::msg(kTicketGone);
  }
  out = text.substr(at);
  return {};
}

Error KeptTickets::clear() {
  {
    MutexLock lock(mu_);
    // The index is emptied before the files, so no ticket is listed even if a deletion fails.
    entries_.clear();
  }
  if (folder_.empty()) return {};
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return errno == ENOENT ? Error() : pathError("opendir", folder_, errno);
  Error first;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder_ + "/" + name;
    // A failure does not stop the loop: the other files are still removed, and the first error is
    // the one returned.
    if (::unlink(path.c_str()) != 0 && !first) first = pathError("unlink", path, errno);
  }
  ::closedir(dir);
  return first;
}

}  // namespace nubo
