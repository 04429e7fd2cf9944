// The operations on a printer target that differ by platform. On Linux a target is an absolute
// path (a device file such as /dev/usb/lp0, or a plain file that documents are appended to) or
// a network printer that takes raw bytes, tcp://HOST:PORT (port 9100 when left out).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/error.h"
#include "core/mutex.h"
#include "printer/device_document.h"
#include "printer/printer_limits.h"
#include "printer/printer_port.h"
#include "printer/realtime_status.h"

namespace nubo {

struct DeviceRoots;

// Outcome of the setup action.
struct SetupResult {
  std::string Target;    // "target": the printer target found
  bool Created = false;  // "created": a print queue was made (never on this platform)
  std::string Message;   // "message": a line for the user
};

void writeJSON(JsonWriter& w, const SetupResult& r);

// Readiness details beyond "Lista" and the status a printer reports of itself
// (conditionDetail).
inline constexpr const char* kNoPrinterChosenText = "Sin impresora elegida";
inline constexpr const char* kFolderMissingText = "Ruta no disponible";
inline constexpr const char* kNoPermissionText = "Sin permiso para usar la impresora";
inline constexpr const char* kDisconnectedText = "Impresora desconectada";

// The readiness of a printer that has stopped taking data, or answering, while a document waits.
inline constexpr const char* kNotRespondingText = "La impresora no responde";

// Errors of a document refused because the printer has just said it cannot print it, or because
// a document before it is held in that condition.
inline constexpr const char* kNoPaperError = "la impresora no tiene papel";
inline constexpr const char* kCoverOpenError = "la tapa de la impresora está abierta";
inline constexpr const char* kPrinterFaultError = "la impresora tiene un error";
inline constexpr const char* kNotRespondingError = "la impresora no responde";

// Sends one document, as it is, with no status question: a path is opened for appending (a
// plain file is created with mode 0644; nothing is ever created under /dev), a network printer
// is connected to; every byte is written, then the target is closed. Errors read
// "open PATH: cause", "connect tcp://…: cause", "write …: cause", PATH shown as shownTarget does.
Error writeToPrinter(const std::string& target, std::string_view document,
                     std::string_view documentName, const PrinterLimits& limits = {});

// Whether the target can be used now: it is opened for writing and closed again, without a byte
// written to it; a device or a network printer is also asked for its status. Takes no lock.
PrinterStatus checkPrinter(const std::string& target, const PrinterLimits& limits = {});

// The same, looking only at the file system: nothing is opened, nothing is asked; a network
// printer is connected to and closed at once.
PrinterStatus checkPrinterQuietly(const std::string& target, const PrinterLimits& limits = {});

// Whether a check of target talks to the printer (a device or a network printer), and so may take
// up to the limits above.
bool checkTalksToPrinter(const std::string& target);

// Looks for the printer without the user's help: the USB printer that discovery suggests, or
// else the first one plugged in.
Error setupPrinter(SetupResult& result);
// The same over other device and system folders (tests).
Error setupPrinterIn(const DeviceRoots& roots, SetupResult& result);

// The real printer: every document and check goes to the target itself. It remembers what each
// printer last said of itself, so that a document is refused, unwritten, while its printer has
// just reported no paper or an open cover (the drawer's pulse goes out all the same: the drawer
// opens without paper). A status older than statusAge, or one that refused, is asked afresh
// before the document.
//
// A printer that answers is also asked once (until forget()) for its maker, model and serial
// number (GS I), and told by toldDevice().
//
// It also learns how each printer confirms a document: a printer that never answered a status
// question is one-way, and its documents are done once written; one that answers is asked, after
// each document, to say when it has printed it (see device_document.h), and what it shows of
// itself then holds until the next start or printer choice (forget()).
class DevicePort final : public PrinterPort {
 public:
  DevicePort() : DevicePort(PrinterLimits{}) {}
  explicit DevicePort(PrinterLimits limits);

  Error write(const std::string& target, std::string_view document,
              std::string_view documentName) override;
  PrintOutcome print(const std::string& target, std::string_view document,
                     std::string_view documentName, DocumentWatch& watch) override;
  PrinterStatus check(const std::string& target) override;
  bool checkTalksToPrinter(const std::string& target) override;
  PrinterStatus checkQuietly(const std::string& target) override;
  void forget(const std::string& target) override;
  std::optional<bool> drawerLevel(const std::string& target) override;
  PrinterDevice toldDevice(const std::string& target) override;

 private:
  // Documents given up unconfirmed whose late word is still worth a line in the log.
  static constexpr std::size_t kGivenUpKept = 8;

  struct Known {
    bool asked = false;  // at and condition hold a status question's outcome
    std::chrono::steady_clock::time_point at;
    std::optional<PrinterCondition> condition;  // nothing: it did not answer
    bool answered = false;                      // it has answered at least once
    ProofMode mode = ProofMode::Unknown;
    std::vector<std::pair<ProcessId, std::string>> givenUp;  // id, document name
    bool identityAsked = false;  // asked GS I once since the printer was chosen
    PrinterDevice device;        // what it answered
  };
  // Asks a printer that has just answered a status question what it is, once per choice.
  void identify(const std::string& target, int fd) EXCLUDES(mu_);
  void remember(const std::string& target, std::optional<PrinterCondition> condition) EXCLUDES(mu_);
  // Whether a document for target must ask first.
  bool mustAsk(const std::string& target) EXCLUDES(mu_);
  // "confirma cada ticket", "no puede confirmar", or nothing while not known (or a plain file).
  std::string proofOf(const std::string& target) EXCLUDES(mu_);
  PrinterStatus withProof(PrinterStatus status) EXCLUDES(mu_);
  // The status of a printer in condition; nothing: not responding.
  PrinterStatus statusFor(const std::string& target, std::optional<PrinterCondition> condition)
      EXCLUDES(mu_);
  ProofMode modeFor(const std::string& target) EXCLUDES(mu_);
  ProcessId nextId() EXCLUDES(mu_);
  // Keeps what the document showed of its printer.
  void learned(const std::string& target, ProofMode before, const DocumentEnd& end,
               const ProcessId& id, std::string_view documentName) EXCLUDES(mu_);
  // A process ID came back that belongs to no document waiting now.
  void lateWord(const std::string& target, const ProcessId& id) EXCLUDES(mu_);
  // The same for every process ID among bytes that were waiting on the line.
  void lateWords(const std::string& target, std::string_view bytes) EXCLUDES(mu_);

  const PrinterLimits limits_{};
  Mutex mu_;
  std::map<std::string, Known> known_ GUARDED_BY(mu_);
  // Starts anywhere, so that a late answer to the previous run's document is unlikely to match.
  unsigned nextId_ GUARDED_BY(mu_);
};

}  // namespace nubo
