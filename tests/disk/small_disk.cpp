/*
 * Gives tests a tmpfs of fixed size that they can fill and empty at will. enterOwnMountNamespace()
 * leaves its outcome in one process-wide string, and the SmallDisk constructor reads it: any text
 * there stops the mount and becomes that disk's whyNot(). The namespace call therefore has to come
 * before the first disk.
 */
#include "tests/disk/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace nubo::test {

namespace {

// What enterOwnMountNamespace() found; the disks are mounted only once it has worked.
std::string& namespaceProblem() {
  static std::string problem = "the test binary did not enter a mount namespace of its own";
  return problem;
}

// Reads errno, so it must run right after the call that failed.
std::string systemWords(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string enterOwnMountNamespace() {
  std::string& problem = namespaceProblem();
  if (::geteuid() != 0) {
    problem = "needs root to mount a small file system";
  } else if (::unshare(CLONE_NEWNS) != 0) {
    problem = systemWords("unshare(CLONE_NEWNS)");
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Mounts left shared could carry the tmpfs back to the parent namespace.
    problem = systemWords("making the mounts private");
  } else {
    problem.clear();
  }
  return problem;
}

SmallDisk::SmallDisk(std::size_t kib) {
  if (!namespaceProblem().empty()) {
    whyNot_ = namespaceProblem();
    return;
  }
  const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
  if (::mount("nubo-test", path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    whyNot_ = systemWords("mount tmpfs");
    return;
  }
  mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // The folder itself goes with folder_.
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const std::string filler = file(".filler");
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(systemWords("open filler"));
  const std::vector<char> block(4096, 'x');
  // Whole blocks first, then single bytes for what a partial block leaves.
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    // A short or failed write ends this size and half of it is tried next: 4096, 2048, down to 1.
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  ::close(fd);
}

// fill() has closed its descriptor, so removing the name frees the space.
void SmallDisk::release() {
  ::unlink(file(".filler").c_str());
}

}  // namespace nubo::test
