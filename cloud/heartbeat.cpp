#include "cloud/heartbeat.h"

#include "cloud/cloud_service.h"
#include "cloud/work_loop.h"
#include "core/app.h"
#include "core/clock.h"
#include "core/json_writer.h"
#include "printer/print_gate.h"

namespace nubo {

std::string statusReportBody(const PrinterStatus& p, const std::string& host) {
  JsonWriter w;
  w.beginObject()
      .member("printer_name", p.Name)
      .member("printer_ok", p.OK)
      .member("printer_detail", p.Detail)
      .member("version", agentVersion)
      .member("host_name", host)
      .endObject();
  return w.take();
}

Context::Clock::time_point nextBeat(Context::Clock::time_point start,
                                    Context::Clock::duration period,
                                    Context::Clock::time_point now) {
  if (now < start) return start;
  return start + period * ((now - start) / period + 1);
}

void Heartbeat::beat(const Context& ctx) {
  // Changes kept only in memory since a save failed reach the disk once it takes them, and the
  // panel stops saying that they are not being kept.
  (void)app_.saveAgain();
  PrinterStatus fresh = printer_.checkPrinterNow(ctx);

  std::string token = app_.token();
  if (token.empty()) return;
  const std::string body =
      statusReportBody(withJobsRecordError(fresh, app_.jobsRecordError()), hostName());
  // Any other failure is dropped: the next beat sends a fresh report, and the connection word
  // belongs to the job loop. An answer, though, proves the link while the job loop's first long
  // poll is still waiting for work, which takes up to its whole wait.
  Error err = cloud_.call(ctx, "POST", "/api/pos-agent/status", &body);
  if (err.kind() == ErrorKind::Unpaired) {
    forgetDroppedPairing(app_, token);
  } else if (err.ok()) {
    app_.confirmConnection();
  }
}

void Heartbeat::heartbeatLoop(const Context& ctx) {
  const auto period =
      std::chrono::duration_cast<Context::Clock::duration>(app_.durations().heartbeatPeriod);
  // Time is read through the clock only, so the beat can be followed on a fake one.
  const auto start = clock_.monotonicNow();
  auto next = start;
  auto last = start - kEarlyBeatGap;
  while (!ctx.done()) {
    auto now = clock_.monotonicNow();
    if (now < next) {
      const auto woken = clock_.waitFor(wake_, ctx, next - now);
      if (woken == OneSlotChannel::WaitResult::Done) return;
      now = clock_.monotonicNow();
      if (woken == OneSlotChannel::WaitResult::Token && now < last + kEarlyBeatGap) {
        if (!clock_.sleepFor(ctx, last + kEarlyBeatGap - now)) return;
        now = clock_.monotonicNow();
      }
    }
    last = now;
    // Beats missed while a slow report was in flight are dropped, not made up.
    next = nextBeat(start, period, now);
    beat(ctx);
  }
}

}  // namespace nubo
