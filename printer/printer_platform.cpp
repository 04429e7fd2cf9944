#include "printer/printer_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <random>

#include "core/file_util.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "printer/device_document.h"
#include "printer/devices.h"
#include "printer/network_printer.h"
#include "printer/printer_target.h"

namespace nubo {

namespace {

using SteadyClock = std::chrono::steady_clock;

PrinterStatus statusOf(const std::string& target, bool ok, std::string detail) {
  return PrinterStatus{target, "file", ok, std::move(detail)};
}

PrinterStatus statusOf(const std::string& target, std::optional<PrinterCondition> said) {
  if (!said) return statusOf(target, true, "Lista");
  return statusOf(target, conditionPrints(*said), conditionDetail(*said));
}

// A printer's status detail reaches the panel as it is: in Spanish, with the system's own words
// (English) left to the log.
std::string openErrorText(const std::string& target, int err) {
  const Error e = pathError("open", shownTarget(target), err);
  if (e.hasUserText()) return e.userText();
  return "No se puede abrir (error " + std::to_string(err) + "): " + shownTarget(target);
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
  // What was waiting on the line before the question: a late word on a document given up on
  // may be among it, and is lost unless someone reads it here.
  std::string stale;
};

// Runs on the open line of a printer that has just answered a status question.
using Answered = std::function<void(int fd)>;

enum class Look {
  Quietly,  // the file system only
  Open,     // open for writing and close; ask a device or network printer
};

Looked pathReadiness(const std::string& target, Look look, const PrinterLimits& limits,
                     const Answered& answered) {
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
    looked.said = askCondition(fd, SteadyClock::now() + limits.answer, &looked.stale);
    if (looked.said && answered) answered(fd);
  }
  ::close(fd);
  looked.status = statusOf(target, looked.said);
  return looked;
}

Looked networkReadiness(const std::string& target, Look look, const PrinterLimits& limits,
                        const Answered& answered) {
  NetworkTarget where;
  if (Error e = parseNetworkTarget(target, where)) return statusOf(target, false, e.text());
  int fd = -1;
  if (connectPrinter(where, shownTarget(target), limits.connect, &fd)) {
    return statusOf(target, false, kDisconnectedText);
  }
  Looked looked;
  if (look == Look::Open) {
    looked.asked = true;
    looked.said = askCondition(fd, SteadyClock::now() + limits.answer, &looked.stale);
    if (looked.said && answered) answered(fd);
  }
  closePrinterConnection(fd);
  looked.status = statusOf(target, looked.said);
  return looked;
}

Looked readiness(const std::string& target, Look look, const PrinterLimits& limits,
                 const Answered& answered = {}) {
  if (target.empty()) return PrinterStatus{"", "", false, kNoPrinterChosenText};
  if (isNetworkTarget(target)) return networkReadiness(target, look, limits, answered);
  if (target.front() != '/') return statusOf(target, false, kNotAPathText);
  return pathReadiness(target, look, limits, answered);
}

// The watch of a document written on its own, outside the worker: nothing wakes it, and a printer
// that stops taking data ends it, as a write error (its events set stalled).
class StallEnds final : public DocumentWatch {
 public:
  int wakeFd() const override { return -1; }
  bool endNow() const override { return stalled; }
  void held(const PrinterStatus&, const Error&) override { stalled = true; }
  void going(const PrinterStatus&) override {}
  bool stalled = false;
};

// What later documents for a printer held in that condition are told.
const char* refusalFor(std::optional<PrinterCondition> why) {
  if (!why) return kNotRespondingError;
  switch (*why) {
    case PrinterCondition::PaperOut:
      return kNoPaperError;
    case PrinterCondition::CoverOpen:
      return kCoverOpenError;
    default:
      return kPrinterFaultError;
  }
}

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
  PrinterLine line;
  if (Error e = line.open(target, limits)) return e;
  StallEnds watch;
  DocumentEvents events;
  events.held = [&](std::optional<PrinterCondition>) { watch.stalled = true; };
  const DocumentEnd end =
      runDocument(line, document, ProofMode::None, ProcessId{}, limits, watch, events);
  if (watch.stalled) return pathError("write", line.shown(), ETIMEDOUT);
  return end.outcome.err;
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

DevicePort::DevicePort(PrinterLimits limits) : limits_(limits) {
  MutexLock lock(mu_);
  nextId_ = std::random_device{}() % 10000;
}

void DevicePort::remember(const std::string& target, std::optional<PrinterCondition> condition) {
  MutexLock lock(mu_);
  Known& k = known_[target];
  k.at = SteadyClock::now();
  k.asked = true;
  k.condition = condition;
  if (condition) k.answered = true;
}

bool DevicePort::mustAsk(const std::string& target) {
  MutexLock lock(mu_);
  auto it = known_.find(target);
  if (it == known_.end() || !it->second.asked ||
      SteadyClock::now() - it->second.at > limits_.statusAge) {
    return true;
  }
  // A printer that could not print when last asked may be back: it is asked again rather than
  // refused on old news.
  return it->second.condition && !conditionPrints(*it->second.condition);
}

std::string DevicePort::proofOf(const std::string& target) {
  if (!nubo::checkTalksToPrinter(target)) return "";
  MutexLock lock(mu_);
  auto it = known_.find(target);
  if (it == known_.end() || !it->second.asked) return "";
  const Known& k = it->second;
  // A printer that never answered a status question cannot answer a confirmation either.
  if (!k.answered || k.mode == ProofMode::None) return kProofNone;
  if (k.mode == ProofMode::Unknown) return "";
  return kProofConfirms;
}

PrinterStatus DevicePort::withProof(PrinterStatus status) {
  if (!status.Name.empty()) status.Proof = proofOf(status.Name);
  return status;
}

PrinterStatus DevicePort::statusFor(const std::string& target,
                                    std::optional<PrinterCondition> condition) {
  PrinterStatus s =
      condition ? statusOf(target, condition) : statusOf(target, false, kNotRespondingText);
  return withProof(std::move(s));
}

ProofMode DevicePort::modeFor(const std::string& target) {
  MutexLock lock(mu_);
  auto it = known_.find(target);
  if (it == known_.end() || !it->second.answered) return ProofMode::None;
  return it->second.mode;
}

ProcessId DevicePort::nextId() {
  MutexLock lock(mu_);
  return processIdOf(nextId_++);
}

void DevicePort::learned(const std::string& target, ProofMode before, const DocumentEnd& end,
                         const ProcessId& id, std::string_view documentName) {
  bool changed = false;
  {
    MutexLock lock(mu_);
    Known& k = known_[target];
    if (end.said) {
      k.at = SteadyClock::now();
      k.asked = k.answered = true;
      k.condition = end.said;
    }
    if (before != ProofMode::None && end.mode != k.mode) {
      k.mode = end.mode;
      changed = true;
    }
    // Given up before its word came: should the word come later, it is worth a line.
    if (before != ProofMode::None && end.outcome.sent && !end.outcome.confirmed &&
        end.outcome.err) {
      k.givenUp.emplace_back(id, std::string(documentName));
      if (k.givenUp.size() > kGivenUpKept) k.givenUp.erase(k.givenUp.begin());
    }
  }
  if (changed) {
    logf("impresora %q: %s", target,
         end.mode == ProofMode::None
             ? "no confirma los tickets; se imprime sin esperar su respuesta"
             : "confirma cada ticket");
  }
}

void DevicePort::lateWords(const std::string& target, std::string_view bytes) {
  PrinterReplies replies;
  replies.feed(bytes);
  for (const ProcessId& id : replies.takeProcessIds()) lateWord(target, id);
}

void DevicePort::lateWord(const std::string& target, const ProcessId& id) {
  std::string name;
  {
    MutexLock lock(mu_);
    auto& givenUp = known_[target].givenUp;
    auto it =
        std::find_if(givenUp.begin(), givenUp.end(), [&](const auto& g) { return g.first == id; });
    if (it == givenUp.end()) return;
    name = it->second;
    givenUp.erase(it);
  }
  logf("impresora %q: terminó por fin %q (n.º %s), que se había dado por no terminado", target,
       name, processIdText(id));
}

Error DevicePort::write(const std::string& target, std::string_view document,
                        std::string_view documentName) {
  StallEnds watch;
  return print(target, document, documentName, watch).err;
}

PrintOutcome DevicePort::print(const std::string& target, std::string_view document,
                               std::string_view documentName, DocumentWatch& watch) {
  // The drawer opens without paper, and its pulse is no ticket to confirm.
  const bool drawer = documentName == kDrawerDocumentName;
  const bool ask = !drawer && nubo::checkTalksToPrinter(target) && mustAsk(target);
  PrinterLine line;
  if (Error e = line.open(target, limits_)) return PrintOutcome{e};
  if (ask && line.canRead()) {
    std::string stale;
    const auto said = askCondition(line.fd(), SteadyClock::now() + limits_.answer, &stale);
    lateWords(target, stale);
    remember(target, said);
    if (said == PrinterCondition::PaperOut) return PrintOutcome{Error::msg(kNoPaperError)};
    if (said == PrinterCondition::CoverOpen) return PrintOutcome{Error::msg(kCoverOpenError)};
  }
  const ProofMode mode = drawer ? ProofMode::None : modeFor(target);
  const ProcessId id = nextId();
  DocumentEvents events;
  events.held = [&](std::optional<PrinterCondition> why) {
    watch.held(statusFor(target, why), Error::msg(refusalFor(why)));
  };
  events.going = [&](PrinterCondition now) { watch.going(statusFor(target, now)); };
  events.otherWord = [&](const ProcessId& other) { lateWord(target, other); };
  const DocumentEnd end = runDocument(line, document, mode, id, limits_, watch, events);
  line.close();
  learned(target, mode, end, id, documentName);
  if (end.mode != mode) {
    // A printer that finished the document is well, whether or not it was asked meanwhile.
    const auto condition =
        end.said || end.outcome.err ? end.said : std::optional(PrinterCondition::Ready);
    watch.going(statusFor(target, condition));
  }
  return end.outcome;
}

PrinterStatus DevicePort::check(const std::string& target) {
  Looked looked = readiness(target, Look::Open, limits_, [&](int fd) { identify(target, fd); });
  lateWords(target, looked.stale);
  if (looked.asked) remember(target, looked.said);
  return withProof(std::move(looked.status));
}

bool DevicePort::checkTalksToPrinter(const std::string& target) {
  return nubo::checkTalksToPrinter(target);
}

PrinterStatus DevicePort::checkQuietly(const std::string& target) {
  return withProof(checkPrinterQuietly(target, limits_));
}

void DevicePort::forget(const std::string& target) {
  MutexLock lock(mu_);
  known_.erase(target);
}

void DevicePort::identify(const std::string& target, int fd) {
  {
    MutexLock lock(mu_);
    if (known_[target].identityAsked) return;
  }
  // GS I is answered in turn with the data before it, so a printer still busy with a ticket may
  // answer late: that answer is then dropped as stale by the next question, and the fields stay
  // empty until the printer is chosen again. A printer that does not answer the first question
  // is not asked the others.
  PrinterDevice device;
  if (auto maker = askPrinterInfo(fd, kInfoMaker, SteadyClock::now() + limits_.answer)) {
    device.Maker = std::move(*maker);
    device.Model = askPrinterInfo(fd, kInfoModel, SteadyClock::now() + limits_.answer).value_or("");
    device.Serial =
        askPrinterInfo(fd, kInfoSerial, SteadyClock::now() + limits_.answer).value_or("");
  }
  MutexLock lock(mu_);
  Known& k = known_[target];
  k.identityAsked = true;
  k.device = std::move(device);
}

PrinterDevice DevicePort::toldDevice(const std::string& target) {
  MutexLock lock(mu_);
  auto it = known_.find(target);
  return it == known_.end() ? PrinterDevice{} : it->second.device;
}

std::optional<bool> DevicePort::drawerLevel(const std::string& target) {
  // Nothing is written to a target that is not a printer able to answer (a plain file).
  if (!nubo::checkTalksToPrinter(target)) return std::nullopt;
  PrinterLine line;
  if (line.open(target, limits_) || !line.canRead()) return std::nullopt;
  std::string stale;
  const auto answer = askStatusByte(line.fd(), 1, SteadyClock::now() + limits_.answer, &stale);
  lateWords(target, stale);
  if (!answer) return std::nullopt;
  return drawerPinHigh(*answer);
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
