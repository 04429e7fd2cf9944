#include "cloud/printed_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/file_util.h"
#include "core/timestamp.h"

namespace nubo {

namespace {

using namespace std::chrono;

// The steps of a job's road, as the file names them; a printed job's line has no word.
constexpr std::string_view kSendingWord = "sending";
constexpr std::string_view kUnsentWord = "unsent";

enum class Step { Printed, Sending, Unsent };

std::string lineFor(const std::string& id, PrintedJobs::Time at, Step step = Step::Printed) {
  std::string line = Timestamp::local(at).rfc3339() + " " + base64Encode(id);
  if (step == Step::Sending) line += " " + std::string(kSendingWord);
  if (step == Step::Unsent) line += " " + std::string(kUnsentWord);
  return line + "\n";
}

struct Line {
  std::string id;
  PrintedJobs::Time at;
  Step step = Step::Printed;
};

std::optional<Line> parseLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  Step step = Step::Printed;
  if (auto word = line.find(' ', space + 1); word != std::string_view::npos) {
    const std::string_view w = line.substr(word + 1);
    if (w == kSendingWord) {
      step = Step::Sending;
    } else if (w == kUnsentWord) {
      step = Step::Unsent;
    } else {
      return std::nullopt;
    }
    line = line.substr(0, word);
  }
  std::optional<Timestamp> ts = Timestamp::parse(line.substr(0, space));
  // The clock's own range: a year the clock cannot hold is no time this agent wrote.
  constexpr int64_t kLastSecond = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (!ts || ts->unixSeconds < 0 || ts->unixSeconds > kLastSecond) return std::nullopt;
  std::optional<std::string> id = base64Decode(line.substr(space + 1));
  if (!id) return std::nullopt;
  auto since =
      duration_cast<system_clock::duration>(seconds(ts->unixSeconds) + nanoseconds(ts->nanos));
  return Line{std::move(*id), PrintedJobs::Time(since), step};
}

bool stale(PrintedJobs::Time at, PrintedJobs::Time now) {
  return now - at > kDoneIDsKeep;
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

PrintedJobs::Loaded PrintedJobs::load(Time now) {
  Loaded out;
  ids_.clear();
  sending_.clear();
  fileLines_ = 0;
  brokenTail_ = false;
  rewriteDue_ = false;
  unread_ = appendFailed_ = false;
  problem_ = {};
  if (path_.empty()) return out;

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return out;
  std::string text;
  if (Error e = readFile(path_, text)) {
    out.err = problem_ = e;
    unread_ = true;
    return out;
  }

  std::size_t lines = 0;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      out.tornTail = true;
      break;
    }
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    ++lines;
    if (line.empty()) continue;
    std::optional<Line> l = parseLine(line);
    if (!l) {
      ++out.unreadable;
      continue;
    }
    if (stale(l->at, now)) continue;
    // In the file's order: a job's later step ends its earlier one.
    switch (l->step) {
      case Step::Sending:
        if (!ids_.contains(l->id)) sending_[l->id] = l->at;
        break;
      case Step::Unsent:
        sending_.erase(l->id);
        break;
      case Step::Printed: {
        sending_.erase(l->id);
        auto [it, added] = ids_.try_emplace(std::move(l->id), l->at);
        if (!added) it->second = std::max(it->second, l->at);
        break;
      }
    }
  }
  out.unsure = sending_.size();
  out.kept = ids_.size() + sending_.size();
  out.dropped = lines - out.unreadable - out.kept;
  fileLines_ = lines;
  brokenTail_ = out.tornTail;

  if (out.unreadable > 0) {
    // Kept for whoever looks into it; the agent goes on with the ids it could read.
    if (Error e = copyFileDurably(path_, path_ + kPrintedJobsDamagedSuffix)) {
      out.err = e;
      return out;
    }
  }
  if (lines != out.kept || out.tornTail) {
    out.err = rewrite();
    rewriteDue_ = out.err && (out.tornTail || out.unreadable > 0);
  }
  return out;
}

int PrintedJobs::openForAppend(bool& created, Error& err) {
  created = false;
  int fd = openRegularFile(path_, O_WRONLY | O_APPEND, 0, err);
  struct stat st {};
  if (fd < 0 && ::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing there, not even a dangling link (which O_EXCL refuses).
    fd = openRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0600, err);
    created = fd >= 0;
  }
  return fd;
}

Error PrintedJobs::ready(Time now) {
  if (path_.empty()) return {};
  if (unread_) {
    // Read again, keeping what memory learnt meanwhile; ids the file lacks go in with the rewrite
    // below.
    std::map<std::string, Time> known = std::move(ids_);
    std::map<std::string, Time> begun = std::move(sending_);
    load(now);
    if (unread_) {
      ids_ = std::move(known);
      sending_ = std::move(begun);
      return problem_;
    }
    for (auto& [id, at] : known) {
      sending_.erase(id);
      auto [it, added] = ids_.try_emplace(id, at);
      if (added) appendFailed_ = true;
      it->second = std::max(it->second, at);
    }
    for (auto& [id, at] : begun) {
      if (ids_.contains(id)) continue;
      if (sending_.try_emplace(id, at).second) appendFailed_ = true;
    }
  }
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    // Made by the first append; the folder must let it be made (a probe would leave a file).
    const std::string folder = folderPart(path_);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
      return problem_ = pathError("open", path_, errno);
  } else {
    bool created = false;
    Error err;
    int fd = openForAppend(created, err);
    if (fd < 0) return problem_ = err;
    ::close(fd);
  }
  if (appendFailed_) {
    // The ids whose appends failed go in with the others; on a disk still full this fails.
    if (Error e = rewrite()) return problem_ = e;
    appendFailed_ = false;
  }
  problem_ = {};
  return {};
}

Error PrintedJobs::recordSending(const std::string& id, Time now) {
  sending_[id] = now;
  if (path_.empty()) return {};
  Error err = append(lineFor(id, now, Step::Sending));
  // Not on disk, so nothing is sent: it has not begun.
  if (err) sending_.erase(id);
  return err;
}

Error PrintedJobs::record(const std::string& id, Time now) {
  sending_.erase(id);
  ids_[id] = now;
  if (path_.empty()) return {};
  return append(lineFor(id, now));
}

Error PrintedJobs::recordUnsent(const std::string& id, Time now) {
  sending_.erase(id);
  if (path_.empty()) return {};
  return append(lineFor(id, now, Step::Unsent));
}

Error PrintedJobs::append(std::string line) {
  bool created = false;
  Error openError;
  int fd = openForAppend(created, openError);
  if (fd < 0) {
    appendFailed_ = true;
    return problem_ = openError;
  }
  if (brokenTail_) {
    line.insert(line.begin(), '\n');
    ++fileLines_;
  }
  int err = writeAllFd(fd, line.data(), line.size());
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  ++fileLines_;
  if (err != 0) {
    brokenTail_ = rewriteDue_ = appendFailed_ = true;
    return problem_ = pathError("write", path_, err);
  }
  brokenTail_ = false;
  // The new file's name has to reach the disk as well as its line.
  if (created) syncFolder(folderPart(path_));
  return {};
}

void PrintedJobs::forgetOld(Time now) {
  std::erase_if(ids_, [now](const auto& e) { return stale(e.second, now); });
  std::erase_if(sending_, [now](const auto& e) { return stale(e.second, now); });
}

Error PrintedJobs::compactIfDue() {
  // A file that could not be read is never written over: what it holds may still be recovered.
  // A standing problem is for ready() to try again, before the next ticket.
  if (path_.empty() || unread_ || problem_) return {};
  // A rewrite leaves one line per job kept; it is due when the file holds more lines besides.
  const std::size_t live = ids_.size() + sending_.size();
  if (!rewriteDue_ && fileLines_ - std::min(fileLines_, live) <= live) return {};
  return rewrite();
}

Error PrintedJobs::rewrite() {
  std::vector<std::tuple<Time, const std::string*, Step>> byTime;
  for (const auto& [id, at] : ids_) byTime.emplace_back(at, &id, Step::Printed);
  for (const auto& [id, at] : sending_) byTime.emplace_back(at, &id, Step::Sending);
  // Oldest first, as the appends left them: the file reads as a history.
  std::sort(byTime.begin(), byTime.end());
  std::string text;
  for (const auto& [at, id, step] : byTime) text += lineFor(*id, at, step);
  if (Error e = writeFileDurably(path_, text)) return e;
  fileLines_ = byTime.size();
  brokenTail_ = rewriteDue_ = appendFailed_ = false;
  // The file is a regular one of ours again, holding every id.
  problem_ = {};
  return {};
}

}  // namespace nubo
