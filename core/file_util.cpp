#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace nubo {

namespace {

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Error linkRefusedError(const std::string& path) {
  return Error::withUserText("open " + path + ": es un enlace simbólico",
                             "Es un enlace simbólico: " + path);
}

Error notRegularError(const std::string& path) {
  return Error::withUserText("open " + path + ": no es un fichero normal",
                             "No es un fichero normal: " + path);
}

namespace {

// Refuses what fd opened unless it is a regular file, and makes it blocking again; -1 and err
// when refused (fd is then closed). A folder is named as the system names it at dirOp.
int keepIfRegular(int fd, const std::string& path, const char* dirOp, Error& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = pathError("open", path, errno);
  } else if (S_ISDIR(st.st_mode)) {
    err = pathError(dirOp, path, EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    err = notRegularError(path);
  } else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return fd;
  }
  ::close(fd);
  return -1;
}

}  // namespace

int openRegularFile(const std::string& path, int flags, unsigned mode, Error& err) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    int e = errno;
    // ELOOP is what O_NOFOLLOW answers for a link; ENXIO what a FIFO without a reader (or a
    // device without its hardware) answers to a non-blocking write open.
    if (e == ELOOP) {
      err = linkRefusedError(path);
    } else if (e == ENXIO) {
      err = notRegularError(path);
    } else {
      err = pathError("open", path, e);
    }
    return -1;
  }
  return keepIfRegular(fd, path, "open", err);
}

Error readFile(const std::string& path, std::string& out, std::size_t maxBytes, bool* tooLarge) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  Error refused;
  // A folder opens for reading and fails at the first read.
  fd = keepIfRegular(fd, path, "read", refused);
  if (fd < 0) return refused;
  out.clear();
  char buf[65536];
  int err = 0;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      if (tooLarge) *tooLarge = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (err != 0) return pathError("read", path, err);
  return {};
}

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    auto next = path.find('/', i);
    std::string part = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
    i = next == std::string::npos ? path.size() : next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string folderPart(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

int systemPathError(std::string_view path) {
  return path.find('\0') == std::string_view::npos ? 0 : EINVAL;
}

int writeAllFd(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A device that takes nothing and reports no error would keep us here for ever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int openFreshFile(const std::string& path, unsigned mode, Error& err) {
  // Whatever an earlier run (or anyone else) left in the place goes first, so that O_EXCL creates
  // a new file: a link there is never written through, a FIFO never waited on, and an old file's
  // wider mode never kept. Anything put back in between makes the open fail instead. A removal
  // that fails (a folder in the place) is the open's failure, and said as such.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    err = pathError("open", path, errno);
    return -1;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) err = pathError("open", path, errno);
  return fd;
}

Error writeFreshFile(const std::string& path, const std::string& content, unsigned mode) {
  Error err;
  int fd = openFreshFile(path, mode, err);
  if (fd < 0) return err;
  int e = writeAllFd(fd, content.data(), content.size());
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) return pathError("write", path, e);
  return {};
}

Error writeFileWithMode(const std::string& path, const std::string& content, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return pathError("open", path, errno);
  int err = writeAllFd(fd, content.data(), content.size());
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return pathError("write", path, err);
  return {};
}

namespace {

// Writes path + ".tmp" through fill, flushes it, renames it over path and flushes the folder.
// fill gets the descriptor and the temporary file's name and returns its own error.
template <typename Fill>
Error replaceDurably(const std::string& path, Fill fill) {
  const std::string tmp = path + ".tmp";
  // A new file, mode 0600 from its first moment: the token must not be readable by others.
  Error opened;
  int fd = openFreshFile(tmp, 0600, opened);
  if (fd < 0) return opened;
  Error e = fill(fd, tmp);
  if (!e && ::fsync(fd) != 0) e = pathError("write", tmp, errno);
  if (::close(fd) != 0 && !e) e = pathError("write", tmp, errno);
  if (e) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Error::msg("rename " + tmp + " " + path + ": " + errnoText(errno));
  }
  int dir = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace

Error writeFileDurably(const std::string& path, const std::string& content) {
  return replaceDurably(path, [&](int fd, const std::string& tmp) {
    int err = writeAllFd(fd, content.data(), content.size());
    return err != 0 ? pathError("write", tmp, err) : Error();
  });
}

Error copyFileDurably(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", from, errno);
  Error e = replaceDurably(to, [&](int fd, const std::string& tmp) {
    char buf[65536];
    while (true) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return pathError("read", from, errno);
      }
      if (n == 0) return Error();
      if (int err = writeAllFd(fd, buf, static_cast<std::size_t>(n))) {
        return pathError("write", tmp, err);
      }
    }
  });
  ::close(in);
  return e;
}

}  // namespace nubo
