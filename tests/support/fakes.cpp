/*
 * Moves time and keeps documents in memory, under one mutex per fake. A wait on the clock is
 * recorded, then the test's hook runs, then the context is checked, and only a wait that runs its
 * full length advances the time. The hooks are called with the mutex free, so they may call the
 * fake's own methods.
 */
#include "tests/support/fakes.h"

namespace nubo::test {

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

Clock::MonotonicTime FakeClock::monotonicNow() {
  std::lock_guard lock(mu_);
  return monotonic_;
}

void FakeClock::advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  monotonic_ += d;
}

std::vector<Clock::Duration> FakeClock::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

OneSlotChannel::WaitResult FakeClock::waitFor(OneSlotChannel& channel, const Context& ctx,
                                              Duration d) {
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
  }
  if (afterWait) afterWait();
  // A context that is done wins over a pending token, which then stays in the channel; neither
  // result moves the time.
  if (ctx.done()) return OneSlotChannel::WaitResult::Done;
  if (channel.tryTake()) return OneSlotChannel::WaitResult::Token;
  advance(d);
  return OneSlotChannel::WaitResult::Timeout;
}

bool FakeClock::sleepFor(const Context& ctx, Duration d) {
  {
    std::lock_guard lock(mu_);
    waits_.push_back(d);
  }
  if (afterWait) afterWait();
  // Checked after the hook, so a hook that cancels ctx ends this very sleep, and the clocks stay
  // where they are.
  if (ctx.done()) return false;
  advance(d);
  return true;
}

Error FakePrinterPort::write(const std::string& target, std::string_view document,
                             std::string_view documentName) {
  std::lock_guard lock(mu_);
  // A write that fails leaves no document behind, even when partlySent_ is set.
  if (writeError_) return writeError_;
  documents_.push_back({target, std::string(document), std::string(documentName)});
  return {};
}

PrinterStatus FakePrinterPort::check(const std::string& target) {
  PrinterStatus s;
  {
    std::lock_guard lock(mu_);
    s = status_;
  }
  s.Name = target;
  if (afterCheck) afterCheck();
  return s;
}

std::vector<FakePrinterPort::Document> FakePrinterPort::documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

PrintOutcome FakePrinterPort::print(const std::string& target, std::string_view document,
                                    std::string_view documentName, DocumentWatch&) {
  PrintOutcome out;
  out.err = write(target, document, documentName);
  // Locked only now: write() takes mu_ itself, and one thread must not lock a std::mutex twice.
  std::lock_guard lock(mu_);
  out.sent = out.err.ok() || partlySent_;
  return out;
}

void FakePrinterPort::setWriteError(Error e, bool partlySent) {
  std::lock_guard lock(mu_);
  writeError_ = std::move(e);
  partlySent_ = partlySent;
}

void FakePrinterPort::setStatus(PrinterStatus s) {
  std::lock_guard lock(mu_);
  status_ = std::move(s);
}

}  // namespace nubo::test
