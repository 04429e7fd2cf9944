// The printer as the printer worker sees it: one document to one target, and the check of a
// target. DevicePort is the real one (printer_platform.h); tests put a fake in its place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/error.h"

namespace nubo {

// The document name of the cash drawer's pulse.
inline constexpr std::string_view kDrawerDocumentName = "Velanu cajón";

// What became of one document.
struct PrintOutcome {
  Error err;
  // Some of its bytes were handed to the printer: after a failure the ticket may be on paper,
  // whole or in part.
  bool sent = false;
  // The printer itself said that it has printed the whole document.
  bool confirmed = false;
};

// How a document is going, told by the port while it writes and waits for the printer. The
// worker passes it on: later documents for a printer that is held are refused at once, and the
// panel hears of every status. Called on the worker's thread, without any lock of the worker's.
class DocumentWatch {
 public:
  virtual ~DocumentWatch() = default;
  // A descriptor that turns readable when the document must end at once (the agent stops, or
  // another printer was chosen): a port that waits polls it beside the printer.
  virtual int wakeFd() const = 0;
  // Whether the document must end now.
  virtual bool endNow() const = 0;
  // The printer cannot go on for now; status (OK false) says why, refusal is what later
  // documents for it get.
  virtual void held(const PrinterStatus& status, const Error& refusal) = 0;
  // The printer goes on, or has said something new of itself.
  virtual void going(const PrinterStatus& status) = 0;
};

class PrinterPort {
 public:
  virtual ~PrinterPort() = default;
  // Sends the whole document to target. Called only from the printer worker's thread.
  virtual Error write(const std::string& target, std::string_view document,
                      std::string_view documentName) = 0;
  // The same, telling watch how it goes. The outcome says whether any of it reached the printer
  // and whether the printer confirmed it. A port that knows no better writes, and calls that
  // outcome sent when it succeeded.
  virtual PrintOutcome print(const std::string& target, std::string_view document,
                             std::string_view documentName, DocumentWatch& /*watch*/) {
    PrintOutcome out;
    out.err = write(target, document, documentName);
    out.sent = out.err.ok();
    return out;
  }
  // Whether target can be used now.
  virtual PrinterStatus check(const std::string& target) = 0;
  // Whether checking target talks to the printer itself: such a check may take seconds and must
  // not overlap a document, so it waits its turn in the worker's queue. Other checks only look
  // at the file system and run on the caller's thread.
  virtual bool checkTalksToPrinter(const std::string&) { return false; }
  // A check that asks the printer nothing and does not wait for the worker, for when the worker
  // is busy with a document.
  virtual PrinterStatus checkQuietly(const std::string& target) { return check(target); }
  // Forgets what was learned about target (a printer chosen again may be another machine).
  virtual void forget(const std::string& /*target*/) {}
  // Asks the printer at target for the level of its drawer sensor pin (true: high). Nothing when
  // it does not say: a one-way printer, a plain file (to which nothing is written), a printer
  // that does not answer. Talks to the printer: called only from the printer worker's thread.
  virtual std::optional<bool> drawerLevel(const std::string& /*target*/) { return std::nullopt; }
  // What the printer at target said it is when it was asked (its maker, model and serial
  // number); empty while it has not been asked or did not answer. Asks nothing.
  virtual PrinterDevice toldDevice(const std::string& /*target*/) { return {}; }
};

}  // namespace nubo
