// Fakes of the agent's edges below the service, for tests without a device or a wait: a clock whose
// waits return at once and a printer port that keeps what it is given. The service's fake is in
// fake_cloud_service.h.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "printer/printer_port.h"

namespace nubo::test {

// Time stands still until a wait or advance() moves it: every wait returns at once (with the
// channel's token when one is pending, else as timed out) after adding its length to both now()
// and monotonicNow(). Waits are recorded.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  MonotonicTime monotonicNow() override;
  OneSlotChannel::WaitResult waitFor(OneSlotChannel& channel, const Context& ctx,
                                     Duration d) override;
  bool sleepFor(const Context& ctx, Duration d) override;

  // Moves both clocks forward, as time spent outside a wait (a slow request, say) would.
  void advance(Duration d);
  std::vector<Duration> waits() const;
  // Runs after every wait, before it returns (a test ends the loop from here).
  std::function<void()> afterWait;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_{std::chrono::hours(24 * 365 * 56)};
  // Far from the real steady clock's values, so a time taken from it by mistake stands out.
  MonotonicTime monotonic_{std::chrono::hours(24 * 1000)};
  std::vector<Duration> waits_;
};

// Keeps every document written, per target; fails with writeError when it is set.
class FakePrinterPort final : public PrinterPort {
 public:
  Error write(const std::string& target, std::string_view document,
              std::string_view documentName) override;
  // As write(); a failure counts as sent when partlySent was set with the error.
  PrintOutcome print(const std::string& target, std::string_view document,
                     std::string_view documentName, DocumentWatch& watch) override;
  PrinterStatus check(const std::string& target) override;

  struct Document {
    std::string target, bytes, name;
  };
  std::vector<Document> documents() const;
  // Every write fails with e from now on (none when e is empty); partlySent: after some of the
  // document reached the printer, which may then have printed it in part or whole.
  void setWriteError(Error e, bool partlySent = false);
  void setStatus(PrinterStatus s);
  // Runs after every check, before it returns (a test notes when the printer was looked at).
  std::function<void()> afterCheck;

 private:
  mutable std::mutex mu_;
  std::vector<Document> documents_;
  Error writeError_;
  bool partlySent_ = false;
  PrinterStatus status_{"", "file", true, "Lista"};
};

}  // namespace nubo::test
