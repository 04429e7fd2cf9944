// The answer to a job poll, the one input the service controls that leads to printing. Beyond
// not crashing: every job id of an accepted answer must give a result path that stays one
// segment below the jobs folder and decodes back to that id (so two ids never share a path), and
// each payload goes through the decoder the job runner uses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "cloud/work_loop.h"
#include "core/base64.h"

namespace {

constexpr std::string_view kPrefix = "/api/pos-agent/jobs/";
constexpr std::string_view kSuffix = "/result";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The id back from the path's segment, or nothing when the segment holds anything but
// unreserved characters and %XX escapes, or could be taken for a folder step.
bool segmentOf(const std::string& path, std::string& id) {
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  std::string_view segment(path);
  segment = segment.substr(kPrefix.size(), segment.size() - kPrefix.size() - kSuffix.size());
  if (segment == "." || segment == "..") return false;
  id.clear();
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || c == '.';
    if (plain) {
      id.push_back(c);
      continue;
    }
    if (c != '%' || i + 2 >= segment.size()) return false;
    int hi = hexValue(segment[i + 1]), lo = hexValue(segment[i + 2]);
    if (hi < 0 || lo < 0) return false;
    id.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  nubo::JobsReply reply;
  if (nubo::decodeJobsReply(body, reply)) return 0;

  for (const nubo::Job& job : reply.Jobs) {
    const std::string path = nubo::jobResultPath(job.ID);
    std::string id;
    if (!segmentOf(path, id)) broken("a result path that leaves the job's segment", shown(path));
    if (id != job.ID)
      broken("a result path that names another id", shown(job.ID) + " -> " + shown(path));
    (void)nubo::base64Decode(job.Payload);
  }
  return 0;
}
