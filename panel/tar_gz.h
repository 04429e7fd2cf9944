// A gzip-compressed tar archive of a few files, made in memory (for the support report).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace nubo {

struct ArchiveFile {
  std::string name;     // path inside the archive, with "/" between folders
  std::string content;  // the bytes
};

// The files, in order, as regular files of mode 0600 dated mtime (seconds since the epoch).
Error makeTarGz(const std::vector<ArchiveFile>& files, int64_t mtime, std::string& out);

}  // namespace nubo
