// A ticket printer for tests, behind a pseudo-terminal (the agent opens its slave side as it
// would /dev/usb/lp0) or a loopback TCP listener (a network printer). It behaves as a two-way
// ESC/POS printer does:
//  - the real-time status questions (DLE EOT n) are answered as they arrive, from the printer's
//    state (paper, cover) unless answers are set by hand;
//  - everything else goes into a receive buffer of its own and is printed from there at a print
//    speed, using up paper; when the paper runs out mid-ticket, or the cover opens, printing
//    stops and the buffer fills, and once it is full the printer takes no more bytes from the
//    line, as a real one does;
//  - the process ID request (GS ( H fn 48) is answered 37 22 d1 d2 d3 d4 00 once everything
//    before it has printed, and the transmit-status request (GS r n) once it is reached; a
//    printer can be told it knows neither, or answers only some;
//  - a cash drawer hangs off its kick-out connector: a drawer pulse (ESC p), when printing reaches
//    it, opens the drawer (unless it is stuck) and the test closes it; the drawer's sensor is
//    reported in bit 2 of the answer to DLE EOT 1, at the level the drawer's polarity gives;
//  - GS I n (transmit printer ID) is answered "_" text NUL for the n it is given texts for;
//  - a switch makes it stop reading the line altogether, and bytes of any kind can be sent to
//    the agent as they are (foreign answers, a flood).
// Waits in the tests end on a condition, never on a timer; the print speed is the emulator's own
// clock (zero prints at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace nubo::test {

// How an emulated printer answers DLE EOT n when its answers are set by hand.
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

// The machine an emulated printer is.
struct PrinterModel {
  // Bytes printed per second; 0 prints everything at once.
  double speed = 0;
  // Bytes the receive buffer holds.
  std::size_t buffer = 4096;
  // Bytes of paper on the roll; nothing: it never ends.
  std::optional<std::size_t> paper = {};
  // Which confirmation requests it answers.
  bool processId = true;
  bool transmitStatus = true;
  // Answers one confirmation request in this many (1: all); the others are dropped.
  int answerEvery = 1;
  // A network printer that closes each connection once it has read this many bytes of it.
  std::optional<std::size_t> hangUpAfter = {};
};

// The printer itself; PtyPrinter and TcpPrinter are its two lines. Thread-safe.
class EmulatedPrinter {
 public:
  virtual ~EmulatedPrinter();
  EmulatedPrinter(const EmulatedPrinter&) = delete;
  EmulatedPrinter& operator=(const EmulatedPrinter&) = delete;

  // ---- What the printer is and how it is.
  // Answers DLE EOT from these instead of from the printer's state (a printer whose sensors
  // say otherwise, or one that answers oddly).
  void setAnswers(StatusAnswers a);
  // Answers from the state again.
  void answerFromState();
  StatusAnswers answers() const;
  // Puts a new roll of this many bytes in (nothing: endless); printing goes on.
  void loadPaper(std::optional<std::size_t> bytes);
  void setCover(bool open);
  // A printer that stops reading its line (false) and starts again (true).
  void setReading(bool reading);
  // Sends these bytes to the agent as they are, on the newest line.
  void send(std::string_view bytes);
  // Sends every answer one byte at a time, each in a write of its own.
  void setSplitAnswers(bool split);
  // The drawer: which sensor level means open (high unless told otherwise), opening or closing it
  // by hand, and a drawer that a pulse does not open.
  void setDrawerOpenHigh(bool openHigh);
  void setDrawerOpen(bool open);
  void setDrawerStuck(bool stuck);
  // The texts GS I n is answered with, by n (GS I 0x42 maker, 0x43 model, 0x44 serial number);
  // an n without a text is not answered.
  void setPrinterInfo(std::map<std::uint8_t, std::string> info);

  // ---- What it has seen and done.
  // Status questions received so far.
  int questions() const;
  // Process ID and transmit-status requests received, and the process IDs it answered.
  int processIdRequests() const;
  int transmitStatusRequests() const;
  std::vector<std::string> confirmedIds() const;
  // Everything printed on paper, over every line.
  std::string printed() const;
  // Bytes received but not printed yet.
  std::size_t buffered() const;
  bool paperOut() const;
  // Whether an endless answer has started (it then keeps sending).
  bool endlessStarted() const;
  bool drawerOpen() const;
  // Drawer pulses met by printing, and GS I requests.
  int drawerPulses() const;
  int infoRequests() const;

  // Waits (at most limit) until pred holds; pred runs under the printer's lock and may call
  // none of the above.
  struct View {
    int questions;
    int processIdRequests;
    int transmitStatusRequests;
    std::size_t confirmed;
    std::size_t printed;
    std::size_t buffered;
    std::size_t received;
    bool paperOut;
    bool blocked;  // the line has bytes the printer does not take
  };
  bool waitUntil(const std::function<bool(const View&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitQuestions(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitPrinted(std::size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));

 protected:
  explicit EmulatedPrinter(PrinterModel model);

  // One line to the agent: the pseudo-terminal's master, or one TCP connection.
  struct Line {
    int fd = -1;
    std::string printed;   // what the paper got from this line
    std::string outgoing;  // answers not written yet
    std::size_t received = 0;
    bool ended = false;
  };

  // The I/O thread: lines, the print engine's pace, wake-ups. Subclasses add their listener.
  void start();
  void stopThread();
  virtual int listenerFd() const { return -1; }
  virtual void accepted(int /*fd*/) {}
  // Takes a new line (under mu_).
  std::size_t addLine(int fd);
  // Reads what line i has now, as far as the buffer has room; false once it has ended.
  bool readLine(std::size_t i);
  void writeLine(std::size_t i);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;  // under mu_
  bool overlapped_ = false;  // under mu_
  bool reading_ = true;      // under mu_
  int keepOpenFd_ = -1;      // a line that never ends (the pseudo-terminal's master)

 private:
  void run();
  void wake();
  // Splits received bytes into status questions (answered now) and data (buffered).
  void take(std::size_t line, std::string_view bytes);
  // Prints from the buffer as far as pace, paper and cover allow; when to come back.
  std::optional<std::chrono::steady_clock::time_point> print(
      std::chrono::steady_clock::time_point now);
  std::uint8_t stateAnswer(std::uint8_t n) const;
  void answer(std::size_t line, std::string bytes);
  View view() const;

  const PrinterModel model_;
  // Under mu_.
  std::optional<StatusAnswers> answers_;
  std::optional<std::size_t> paper_;
  bool cover_ = false;
  bool split_ = false;
  bool stopping_ = false;
  bool endless_ = false;
  int partial_ = 0;  // bytes of a status question seen so far: 1 after DLE, 2 after DLE EOT
  int questions_ = 0;
  int pidRequests_ = 0;
  int transmitRequests_ = 0;
  int confirmations_ = 0;  // confirmation requests met, answered or not
  std::vector<std::string> confirmed_;
  // The receive buffer: (line, bytes) in arrival order, and how far printing has gone in it.
  std::deque<std::pair<std::size_t, std::string>> buffer_;
  std::size_t frontPos_ = 0;
  std::size_t bufferBytes_ = 0;
  double credit_ = 0;  // bytes the print speed allows now
  std::optional<std::chrono::steady_clock::time_point> lastPrint_;
  std::string printedAll_;
  std::size_t receivedAll_ = 0;
  bool blocked_ = false;

  // The drawer, and how far the ESC p being printed has come (0: none; 1 after ESC; 2 to 4 after
  // p, m and t1).
  bool drawerOpen_ = false;
  bool drawerOpenHigh_ = true;
  bool drawerStuck_ = false;
  int drawerPulses_ = 0;
  int escPulse_ = 0;
  std::map<std::uint8_t, std::string> info_;
  int infoRequests_ = 0;
  // Runs the drawer pulses among bytes being printed.
  void notePrinted(std::string_view bytes);

  int wake_[2] = {-1, -1};
  std::thread thread_;
};

class PtyPrinter : public EmulatedPrinter {
 public:
  explicit PtyPrinter(PrinterModel model = {});
  ~PtyPrinter() override;

  bool ok() const { return ok_; }
  // The slave side, as the agent's target (/dev/pts/N).
  const std::string& path() const { return path_; }
  // Bytes the agent would read from the line now. What the printer writes reaches them a moment
  // later, when the terminal passes it on; until then the agent's question flushes it as noise.
  std::size_t readableByAgent() const;

 private:
  bool ok_ = false;
  int keeper_ = -1;  // a slave descriptor of our own: the master never reads as hung up
  std::string path_;
};

class TcpPrinter : public EmulatedPrinter {
 public:
  enum class Reading {
    Reads,  // reads every connection as its bytes come
    Never,  // accepts and never reads (a printer that hangs)
  };
  explicit TcpPrinter(Reading reading = Reading::Reads, PrinterModel model = {});
  explicit TcpPrinter(PrinterModel model) : TcpPrinter(Reading::Reads, model) {}
  ~TcpPrinter() override;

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
  int listenerFd() const override { return listener_; }
  void accepted(int fd) override;

  int listener_ = -1;
  int port_ = 0;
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
