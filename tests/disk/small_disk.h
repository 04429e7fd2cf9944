// A small file system that can be filled up: a tmpfs mounted on a fresh folder, inside the mount
// namespace that the test binary entered at its start (see full_disk_main.cpp), so no other
// process ever sees it. Needs root; without it, or outside that namespace, nothing is mounted and
// whyNot() says why.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/temp_dir.h"

namespace nubo::test {

// Enters a mount namespace of the process's own, with every mount private to it. Must run before
// any thread exists. Empty on success, else why not.
std::string enterOwnMountNamespace();

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t kib = 256);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const std::string& path() const { return folder_.path(); }
  std::string file(const std::string& name) const { return folder_.file(name); }

  // Takes every free byte with a filler file: from now on writes fail with ENOSPC (making an
  // empty file still works).
  void fill();
  // Gives back what fill() took.
  void release();

 private:
  TempDir folder_;  // where the file system is mounted
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace nubo::test
