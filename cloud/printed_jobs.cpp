#include "cloud/printed_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/file_util.h"
#include "core/timestamp.h"

namespace nubo {

namespace {

using namespace std::chrono;

std::string lineFor(const std::string& id, PrintedJobs::Time at) {
  return Timestamp::local(at).rfc3339() + " " + base64Encode(id) + "\n";
}

struct Line {
  std::string id;
  PrintedJobs::Time at;
};

std::optional<Line> parseLine(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<Timestamp> ts = Timestamp::parse(line.substr(0, space));
  // The clock's own range: a year the clock cannot hold is no time this agent wrote.
  constexpr int64_t kLastSecond = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (!ts || ts->unixSeconds < 0 || ts->unixSeconds > kLastSecond) return std::nullopt;
  std::optional<std::string> id = base64Decode(line.substr(space + 1));
  if (!id) return std::nullopt;
  auto since =
      duration_cast<system_clock::duration>(seconds(ts->unixSeconds) + nanoseconds(ts->nanos));
  return Line{std::move(*id), PrintedJobs::Time(since)};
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
  fileLines_ = 0;
  brokenTail_ = false;
  rewriteDue_ = false;
  if (path_.empty()) return out;

  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return out;
  std::string text;
  if (Error e = readFile(path_, text)) {
    out.err = e;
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
    auto [it, added] = ids_.try_emplace(std::move(l->id), l->at);
    if (!added) it->second = std::max(it->second, l->at);
  }
  out.kept = ids_.size();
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

Error PrintedJobs::record(const std::string& id, Time now) {
  ids_[id] = now;
  if (path_.empty()) return {};
  std::string line = lineFor(id, now);
  if (brokenTail_) {
    line.insert(line.begin(), '\n');
    ++fileLines_;
  }

  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  bool created = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = true;
  }
  if (fd < 0) return pathError("open", path_, errno);
  int err = writeAllFd(fd, line.data(), line.size());
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  ++fileLines_;
  if (err != 0) {
    brokenTail_ = rewriteDue_ = true;
    return pathError("write", path_, err);
  }
  brokenTail_ = false;
  // The new file's name has to reach the disk as well as its line.
  if (created) syncFolder(folderPart(path_));
  return {};
}

void PrintedJobs::forgetOld(Time now) {
  std::erase_if(ids_, [now](const auto& e) { return stale(e.second, now); });
}

Error PrintedJobs::compactIfDue() {
  if (path_.empty()) return {};
  if (!rewriteDue_ && fileLines_ - std::min(fileLines_, ids_.size()) <= ids_.size()) return {};
  return rewrite();
}

Error PrintedJobs::rewrite() {
  std::vector<std::pair<Time, const std::string*>> byTime;
  for (const auto& [id, at] : ids_) byTime.emplace_back(at, &id);
  // Oldest first, as the appends left them: the file reads as a history.
  std::sort(byTime.begin(), byTime.end());
  std::string text;
  for (const auto& [at, id] : byTime) text += lineFor(*id, at);
  if (Error e = writeFileDurably(path_, text)) return e;
  fileLines_ = ids_.size();
  brokenTail_ = rewriteDue_ = false;
  return {};
}

}  // namespace nubo
