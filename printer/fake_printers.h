// Printers that talk back, for the tests of the real printer port: a pseudo-terminal stands in
// for a USB printer (the agent opens its slave side as it would /dev/usb/lp0), a loopback TCP
// listener for a network printer. Each reads everything the agent sends, answers the real-time
// status questions (DLE EOT n) as told, and keeps the rest as what was printed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nubo::test {

// How a fake printer answers DLE EOT n.
struct StatusAnswers {
  enum class Mode {
    Answer,   // one byte per question, from the three below (n = 3 gets 0x12)
    Silent,   // never answers (a printer without a way back)
    Garbage,  // answers bytes that are not well formed
    Endless,  // once asked, never stops sending
  };
  Mode mode = Mode::Answer;
  std::uint8_t printer = 0x12;  // DLE EOT 1: online
  std::uint8_t offline = 0x12;  // DLE EOT 2: no cause
  std::uint8_t paper = 0x12;    // DLE EOT 4: paper present

  static StatusAnswers ready() { return {}; }
  static StatusAnswers paperOut() { return {Mode::Answer, 0x1A, 0x32, 0x72}; }
  static StatusAnswers coverOpen() { return {Mode::Answer, 0x1A, 0x16, 0x12}; }
  static StatusAnswers paperNearEnd() { return {Mode::Answer, 0x12, 0x12, 0x1E}; }
  static StatusAnswers fault() { return {Mode::Answer, 0x1A, 0x52, 0x12}; }
  static StatusAnswers silent() { return {Mode::Silent}; }
  static StatusAnswers garbage() { return {Mode::Garbage}; }
  static StatusAnswers endless() { return {Mode::Endless}; }
};

// What the agent must read from each kind of status answer: the printer's words, and the
// readiness of the target itself ("Lista") when the answers are missing or malformed, since
// nothing is ever guessed.
struct StatusCase {
  const char* name;
  StatusAnswers answers;
  bool ok;
  std::string detail;
};
inline std::vector<StatusCase> statusCases() {
  return {
      {"ready", StatusAnswers::ready(), true, "Lista"},
      {"no paper", StatusAnswers::paperOut(), false, "Sin papel"},
      {"cover open", StatusAnswers::coverOpen(), false, "Tapa abierta"},
      {"paper near its end", StatusAnswers::paperNearEnd(), true, "Queda poco papel"},
      {"error", StatusAnswers::fault(), false, "La impresora tiene un error"},
      {"no answer", StatusAnswers::silent(), true, "Lista"},
      {"malformed answer", StatusAnswers::garbage(), true, "Lista"},
      {"answer that never ends", StatusAnswers::endless(), true, "Lista"},
  };
}

// What one fake printer has seen. Thread-safe; waits end on a condition, never on a timer.
class PrinterRecord {
 public:
  void setAnswers(StatusAnswers a);
  StatusAnswers answers() const;
  // Status questions received so far.
  int questions() const;
  // Waits until at least n questions came, or limit.
  bool waitQuestions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Splits received bytes into questions and printed bytes (a question may arrive in pieces)
  // and returns the answer to send back. printed gets the printed bytes.
  std::string take(std::string_view bytes, std::string& printed);
  // Whether an endless answer has started (the sender then keeps sending).
  bool endlessStarted() const;

 protected:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  void changed() { cv_.notify_all(); }

 private:
  StatusAnswers answers_;
  int questions_ = 0;
  bool endless_ = false;
  int partial_ = 0;  // bytes of a question seen so far: 1 after DLE, 2 after DLE EOT
};

class PtyPrinter : public PrinterRecord {
 public:
  PtyPrinter();
  ~PtyPrinter();
  PtyPrinter(const PtyPrinter&) = delete;
  PtyPrinter& operator=(const PtyPrinter&) = delete;

  bool ok() const { return master_ >= 0 && keeper_ >= 0; }
  // The slave side, as the agent's target (/dev/pts/N).
  const std::string& path() const { return path_; }

  std::string printed() const;
  bool waitPrinted(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void run();

  int master_ = -1;
  int keeper_ = -1;  // a slave descriptor of our own: the master never reads as hung up
  int stop_[2] = {-1, -1};
  std::string path_;
  std::string printed_;  // under mu_
  std::thread thread_;
};

class TcpPrinter : public PrinterRecord {
 public:
  enum class Reading {
    Reads,  // reads every connection as its bytes come
    Never,  // accepts and never reads (a printer that hangs)
  };
  explicit TcpPrinter(Reading reading = Reading::Reads);
  ~TcpPrinter();
  TcpPrinter(const TcpPrinter&) = delete;
  TcpPrinter& operator=(const TcpPrinter&) = delete;

  bool ok() const { return listener_ >= 0; }
  int port() const { return port_; }
  // tcp://127.0.0.1:PORT
  std::string target() const;

  int connections() const;
  // What each ended connection printed, in the order the connections came; connections that
  // printed nothing (checks) are left out.
  std::vector<std::string> documents() const;
  bool waitDocuments(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Whether a connection came while an earlier one was still open.
  bool overlapped() const;

 private:
  struct Connection {
    int fd;
    std::string printed;
    bool ended = false;
  };
  void run();
  // Reads what fd has now; false at its end (or an error).
  bool readNow(Connection& c);

  const Reading reading_;
  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<Connection> connections_;  // under mu_
  bool overlapped_ = false;              // under mu_
  std::thread thread_;
};

// A loopback port whose listener takes no more connections: a connection to it neither
// succeeds nor fails until the connecting side gives up.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A loopback port where nothing listens (connections are refused).
int closedPort();

}  // namespace nubo::test
