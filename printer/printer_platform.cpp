#include "printer/printer_platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_util.h"
#include "core/json_writer.h"
#include "printer/devices.h"
#include "printer/network_printer.h"
#include "printer/printer_target.h"

namespace nubo {

namespace {

using Clock = std::chrono::steady_clock;

PrinterStatus statusOf(const std::string& target, bool ok, std::string detail) {
  return PrinterStatus{target, "file", ok, std::move(detail)};
}

PrinterStatus statusOf(const std::string& target, std::optional<PrinterCondition> said) {
  if (!said) return statusOf(target, true, "Lista");
  return statusOf(target, conditionPrints(*said), conditionDetail(*said));
}

std::string openErrorText(const std::string& target, int err) {
  return pathError("open", shownTarget(target), err).text();
}

// A target that is a FIFO (or a socket-backed device) whose reader goes away mid-document makes
// write() raise SIGPIPE, which would end the whole agent. The signal is held back in this thread
// for the write and a pending one is taken away, so the reader's leaving is only an EPIPE error.
int writeAllWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  int err = writeAllFd(fd, data.data(), data.size());

  if (err == EPIPE && !alreadyPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return err;
}

bool refusedForPermission(int err) {
  return err == EACCES || err == EPERM;
}

// The folder that holds the path's last element, as the system walks it: not cleaned, since
// "a/../b" needs a to exist.
std::string folderAsWalked(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isDanglingLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0;
}

// Whether a document may create the target when it is missing: a plain file may, a device's
// place may not (the device is unplugged), nor a link that points nowhere.
bool mayCreate(const std::string& target) {
  return !isUnderDev(target) && !isDanglingLink(target);
}

// Readiness of a path that does not exist (err is the system's word for it).
PrinterStatus missingTarget(const std::string& target, int err) {
  if (isUnderDev(target)) return statusOf(target, false, kDisconnectedText);
  if (isDanglingLink(target)) return statusOf(target, false, openErrorText(target, err));
  const std::string folder = folderAsWalked(target);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return statusOf(target, false, kFolderMissingText);
  }
  // The first document creates the file.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int denied = errno;
    if (refusedForPermission(denied)) return statusOf(target, false, kNoPermissionText);
    return statusOf(target, false, openErrorText(target, denied));
  }
  return statusOf(target, true, "Lista");
}

PrinterStatus openFailed(const std::string& target, int err, bool device) {
  if (err == ENOENT || err == ENOTDIR) return missingTarget(target, err);
  if (refusedForPermission(err)) return statusOf(target, false, kNoPermissionText);
  // A device node whose device is gone.
  if (err == ENODEV || (err == ENXIO && device)) {
    return statusOf(target, false, kDisconnectedText);
  }
  return statusOf(target, false, openErrorText(target, err));
}

// What a check found, and what the printer said when it was asked.
struct Looked {
  Looked() = default;
  // A check that did not get as far as asking.
  Looked(PrinterStatus s) : status(std::move(s)) {}  // NOLINT(google-explicit-constructor)

  PrinterStatus status;
  bool asked = false;
  std::optional<PrinterCondition> said;
};

enum class Look {
  Quietly,  // the file system only
  Open,     // open for writing and close; ask a device or network printer
};

Looked pathReadiness(const std::string& target, Look look, const PrinterLimits& limits) {
  if (int err = systemPathError(target)) return statusOf(target, false, openErrorText(target, err));
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return openFailed(target, errno, false);
  const bool device = S_ISCHR(st.st_mode);
  if (look == Look::Quietly) {
    if (S_ISDIR(st.st_mode)) return openFailed(target, EISDIR, device);
    if (::access(target.c_str(), W_OK) != 0) return openFailed(target, errno, device);
    return statusOf(target, true, "Lista");
  }
  // Neither a FIFO without a reader nor a serial line without carrier may hold the check up, and
  // a terminal must not become the agent's.
  const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool canAsk = false;
  int fd = -1;
  if (device) {
    fd = ::open(target.c_str(), O_RDWR | flags);
    canAsk = fd >= 0;
    // A device this user may write to but not read from still prints; it just cannot answer.
    if (fd < 0 && !refusedForPermission(errno)) return openFailed(target, errno, device);
  }
  if (fd < 0) fd = ::open(target.c_str(), O_WRONLY | flags);
  if (fd < 0) return openFailed(target, errno, device);
  Looked looked;
  if (canAsk) {
    looked.asked = true;
    looked.said = askCondition(fd, Clock::now() + limits.answer);
  }
  ::close(fd);
  looked.status = statusOf(target, looked.said);
  return looked;
}

Looked networkReadiness(const std::string& target, Look look, const PrinterLimits& limits) {
  NetworkTarget where;
  if (Error e = parseNetworkTarget(target, where)) return statusOf(target, false, e.text());
  int fd = -1;
  if (connectPrinter(where, shownTarget(target), limits.connect, &fd)) {
    return statusOf(target, false, kDisconnectedText);
  }
  Looked looked;
  if (look == Look::Open) {
    looked.asked = true;
    looked.said = askCondition(fd, Clock::now() + limits.answer);
  }
  closePrinterConnection(fd);
  looked.status = statusOf(target, looked.said);
  return looked;
}

Looked readiness(const std::string& target, Look look, const PrinterLimits& limits) {
  if (target.empty()) return PrinterStatus{"", "", false, kNoPrinterChosenText};
  if (isNetworkTarget(target)) return networkReadiness(target, look, limits);
  if (target.front() != '/') return statusOf(target, false, kNotAPathText);
  return pathReadiness(target, look, limits);
}

// A target open for one document.
class OpenTarget {
 public:
  OpenTarget() = default;
  OpenTarget(const OpenTarget&) = delete;
  OpenTarget& operator=(const OpenTarget&) = delete;
  ~OpenTarget() { close(); }

  // Opens target; when ask is set and the target can answer, it is opened so that it can.
  Error open(const std::string& target, bool ask, const PrinterLimits& limits) {
    shown_ = shownTarget(target);
    if (isNetworkTarget(target)) {
      NetworkTarget where;
      if (Error e = parseNetworkTarget(target, where)) return e;
      if (Error e = connectPrinter(where, shown_, limits.connect, &fd_)) return e;
      network_ = true;
      canAsk_ = true;
      return {};
    }
    if (target.empty() || target.front() != '/') return Error::msg(kNotAPathText);
    if (int err = systemPathError(target)) return pathError("open", shown_, err);
    // The open does not wait: a FIFO that nobody reads would otherwise block it forever,
    // stopping every later print and the job loop behind it; it fails at once with "no such
    // device or address" instead. A serial line likewise does not wait for its carrier.
    const int flags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    struct stat st;
    if (ask && ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
      fd_ = ::open(target.c_str(), O_RDWR | flags);
      if (fd_ >= 0) {
        canAsk_ = true;
        return {};
      }
      if (!refusedForPermission(errno)) return pathError("open", shown_, errno);
    }
    fd_ = ::open(target.c_str(), O_WRONLY | flags | (mayCreate(target) ? O_CREAT : 0), 0644);
    if (fd_ < 0) return pathError("open", shown_, errno);
    return {};
  }

  bool canAsk() const { return canAsk_; }
  int fd() const { return fd_; }

  Error send(std::string_view document, const PrinterLimits& limits) {
    if (network_) return sendToPrinter(fd_, document, shown_, limits.stall);
    // Writes wait as usual: only the open had to be quick.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (int err = writeAllWithoutSigpipe(fd_, document)) return pathError("write", shown_, err);
    return {};
  }

  void close() {
    if (fd_ < 0) return;
    if (network_) {
      closePrinterConnection(fd_);
    } else {
      ::close(fd_);  // its error tells nothing the write did not
    }
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool network_ = false;
  bool canAsk_ = false;
  std::string shown_;
};

}  // namespace

void writeJSON(JsonWriter& w, const SetupResult& r) {
  w.beginObject()
      .member("target", r.Target)
      .member("created", r.Created)
      .member("message", r.Message)
      .endObject();
}

Error writeToPrinter(const std::string& target, std::string_view document,
                     std::string_view /*documentName*/, const PrinterLimits& limits) {
  OpenTarget open;
  if (Error e = open.open(target, false, limits)) return e;
  Error err = open.send(document, limits);
  open.close();
  return err;
}

PrinterStatus checkPrinter(const std::string& target, const PrinterLimits& limits) {
  return readiness(target, Look::Open, limits).status;
}

PrinterStatus checkPrinterQuietly(const std::string& target, const PrinterLimits& limits) {
  return readiness(target, Look::Quietly, limits).status;
}

bool checkTalksToPrinter(const std::string& target) {
  if (isNetworkTarget(target)) return true;
  struct stat st;
  return !target.empty() && target.front() == '/' && systemPathError(target) == 0 &&
         ::stat(target.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

void DevicePort::remember(const std::string& target, std::optional<PrinterCondition> condition) {
  MutexLock lock(mu_);
  said_[target] = Said{Clock::now(), condition};
}

bool DevicePort::mustAsk(const std::string& target) {
  MutexLock lock(mu_);
  auto it = said_.find(target);
  if (it == said_.end() || Clock::now() - it->second.at > limits_.statusAge) return true;
  // A printer that could not print when last asked may be back: it is asked again rather than
  // refused on old news.
  return it->second.condition && !conditionPrints(*it->second.condition);
}

Error DevicePort::write(const std::string& target, std::string_view document,
                        std::string_view documentName) {
  const bool ask =
      documentName != kDrawerDocumentName && nubo::checkTalksToPrinter(target) && mustAsk(target);
  OpenTarget open;
  if (Error e = open.open(target, ask, limits_)) return e;
  if (ask && open.canAsk()) {
    const auto said = askCondition(open.fd(), Clock::now() + limits_.answer);
    remember(target, said);
    if (said == PrinterCondition::PaperOut) return Error::msg(kNoPaperError);
    if (said == PrinterCondition::CoverOpen) return Error::msg(kCoverOpenError);
  }
  Error err = open.send(document, limits_);
  open.close();
  return err;
}

PrinterStatus DevicePort::check(const std::string& target) {
  Looked looked = readiness(target, Look::Open, limits_);
  if (looked.asked) remember(target, looked.said);
  return looked.status;
}

bool DevicePort::checkTalksToPrinter(const std::string& target) {
  return nubo::checkTalksToPrinter(target);
}

PrinterStatus DevicePort::checkQuietly(const std::string& target) {
  return checkPrinterQuietly(target, limits_);
}

Error setupPrinterIn(const DeviceRoots& roots, SetupResult& result) {
  const Devices found = discoverDevices(platformListing(roots));
  std::string target = found.Suggested;
  if (target.empty() && !found.Printers.empty()) target = found.Printers.front().Name;
  if (target.empty()) {
    result = SetupResult{};
    return Error::msg("fuera de Windows elige una ruta a mano");
  }
  result = SetupResult{target, false, "Impresora en " + target};
  return {};
}

Error setupPrinter(SetupResult& result) {
  return setupPrinterIn(DeviceRoots{}, result);
}

}  // namespace nubo
