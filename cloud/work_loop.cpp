#include "cloud/work_loop.h"

#include <condition_variable>
#include <deque>
#include <set>
#include <thread>

#include "cloud/cloud_service.h"
#include "cloud/pairing.h"
#include "core/app.h"
#include "core/base64.h"
#include "core/json_decode.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "printer/kept_tickets.h"
#include "printer/print_gate.h"

namespace nubo {

struct WorkLoop::HeldTickets {
  // A held ticket whose outcome has come.
  struct Settled {
    std::string id, kind;
    PrintOutcome outcome;
    std::string bytes;  // what went to the printer, to be kept
    std::chrono::system_clock::time_point started;
  };
  Mutex mu;
  std::condition_variable_any cv;  // an outcome came, or the loop ends
  std::set<std::string> holding GUARDED_BY(mu);
  std::deque<Settled> settled GUARDED_BY(mu);
};

Error decodeJobsReply(std::string_view body, JobsReply& out) {
  auto job = [](const boost::json::value& v, Job& j) {
    // A null in the list is not a job: printing an empty document under an empty id would
    // hide that the reply was damaged.
    if (!v.is_object()) return decodeValueTypeError(v, "jobs", "objeto");
    return decodeObject(v, "jobs",
                        {field("id", j.ID), field("kind", j.Kind), field("payload", j.Payload)});
  };
  return decodeBody(body, [&](const boost::json::value& v) {
    return decodeObject(
        v,
        {{"jobs",
          [&](const boost::json::value& list) { return decodeArray(list, "jobs", out.Jobs, job); }},
         field("drawer_pin", out.DrawerPin)});
  });
}

std::string jobResultPath(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string path = "/api/pos-agent/jobs/";
  // "." and ".." are left alone by the escaping rules but would climb out of the jobs folder
  // once the client tidies the path, so they are escaped too.
  bool dots = id == "." || id == "..";
  for (unsigned char c : id) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      path.push_back(static_cast<char>(c));
    } else {
      path.push_back('%');
      path.push_back(kHex[c >> 4]);
      path.push_back(kHex[c & 15]);
    }
  }
  path += "/result";
  return path;
}

std::string jobResultBody(const Error& jobError) {
  JsonWriter w;
  w.beginObject().member("ok", jobError.ok());
  if (jobError) w.member("error", jobError.text());
  w.endObject();
  return w.take();
}

void forgetDroppedPairing(App& app, const std::string& tokenSent) {
  // A 401 to a request that went out before a new pairing says nothing about the new token.
  if (app.token() != tokenSent) return;
  // The token is dead whatever the disk says; a failed save is logged and shown by App.
  (void)unpairLocal(app, kDroppedByService);
}

WorkLoop::WorkLoop(App& app, CloudService& cloud, PrintGate& printer, Clock& clock,
                   std::string printedJobsPath, KeptTickets* kept)
    : app_(app),
      cloud_(cloud),
      printer_(printer),
      clock_(clock),
      upload_(app, cloud),
      printed_(std::move(printedJobsPath)),
      held_(std::make_shared<HeldTickets>()),
      kept_(kept) {
  const PrintedJobs::Loaded loaded = printed_.load(clock_.now());
  // A last line cut short is what a kill or a power cut in the middle of an append leaves: the
  // job behind it printed but its result never went out, so the service knows nothing that the
  // file lost. Worth a line in the log, not a copy of the file.
  if (loaded.tornTail) {
    logf("trabajos impresos: se descarta la última línea de %q, a medio escribir", printed_.path());
  }
  if (loaded.unreadable > 0) {
    logf(
        "trabajos impresos: líneas ilegibles en %q: %d; se guarda una copia en %q y se sigue "
        "con las demás",
        printed_.path(), loaded.unreadable, printed_.path() + kPrintedJobsDamagedSuffix);
  }
  if (loaded.err) logf("trabajos impresos: %v", loaded.err);
  MutexLock lock(recordMu_);
  publishRecordState();
}

void WorkLoop::publishRecordState() {
  const Error& problem = printed_.problem();
  app_.setJobsRecordError(problem ? kJobsRecordRefusal + problem.userText() : std::string());
}

void WorkLoop::workLoop(const Context& ctx) {
  // The late results end with the loop, however it ends (an escaping exception included).
  const Context lateCtx = ctx.withCancel();
  std::jthread late([this, lateCtx] { settleLate(lateCtx); });
  struct EndLate {
    const Context& c;
    ~EndLate() { c.cancel(); }
  } endLate{lateCtx};
  using WaitResult = OneSlotChannel::WaitResult;
  const Durations& durations = app_.durations();
  auto backoff = durations.backoffStart;
  int failures = 0;
  while (!ctx.done()) {
    std::string token = app_.token();
    if (token.empty()) {
      if (clock_.waitFor(app_.workWakeUp(), ctx, durations.unpairedWait) == WaitResult::Done)
        return;
      continue;
    }

    JobsReply reply;
    Error err = cloud_.call(ctx, "GET", kJobsPollPath, nullptr, [&reply](std::string_view body) {
      return decodeJobsReply(body, reply);
    });
    if (err.kind() == ErrorKind::Unpaired) {
      // Failure count and back-off stay as they are: only an answered poll resets them.
      forgetDroppedPairing(app_, token);
      continue;
    }
    if (err) {
      if (ctx.done()) return;
      ++failures;
      // One lost poll is common on a shop's network; the panel turns "offline" at the second.
      if (failures >= 2) app_.setConn(kConnOffline, "Sin conexión con Velanu");
      logf("recoger trabajos: %v", err);
      if (clock_.waitFor(app_.workWakeUp(), ctx, backoff) == WaitResult::Done) return;
      // Doubled even when a wake-up cut the wait short, so kicks cannot hammer a failing service.
      if (backoff < durations.backoffDoubleBelow) backoff *= 2;
      continue;
    }

    app_.setConn(kConnOK, "");
    {
      // A problem of the record may have ended with its cause, jobs or none.
      MutexLock lock(recordMu_);
      if (printed_.problem()) {
        (void)printed_.ready(clock_.now());
        publishRecordState();
      }
    }
    if (reply.DrawerPin && *reply.DrawerPin != app_.drawerPin()) {
      app_.updateConfig([pin = *reply.DrawerPin](Config& c) { c.DrawerPin = pin; });
    }
    for (const Job& job : reply.Jobs) {
      // After a quit, a job printed now could not be acknowledged and would be printed again
      // after the restart; the service keeps it until then.
      if (ctx.done()) return;
      runJob(ctx, job.ID, job.Kind, job.Payload);
    }
    upload_.flushDrawerLogs(ctx);
    failures = 0;
    backoff = durations.backoffStart;
  }
}

void WorkLoop::runJob(const Context& ctx, const std::string& id, const std::string& kind,
                      const std::string& payload) {
  {
    MutexLock lock(held_->mu);
    // Still in the printer: its outcome goes out when it comes.
    if (held_->holding.contains(id)) return;
  }
  bool printedBefore;
  bool unsure = false;
  Error recordProblem;
  {
    MutexLock lock(recordMu_);
    printedBefore = printed_.contains(id);
    unsure = !printedBefore && printed_.unsure(id);
    if (!printedBefore && !unsure) {
      recordProblem = printed_.ready(clock_.now());
      publishRecordState();
    }
  }
  if (printedBefore) {
    (void)postResult(ctx, id, Error());
    return;
  }
  if (unsure) {
    // Its printing began and its outcome never came: it may be on paper. Printing it again is
    // how tickets come out twice; the person at the till can see the paper, and reprint it from
    // the panel.
    logf("trabajo %s (%s) no se imprime otra vez: %s", word(id), word(kind), kMayHavePrinted);
    JobLog entry;
    entry.ID = id;
    entry.Kind = kind;
    entry.Error = kMayHavePrinted;
    entry.At = Timestamp::now();
    entry.Source = "velanu";
    entry.State = kJobUnknown;
    app_.replaceLog(std::move(entry));
    (void)postResult(ctx, id, Error::msg(kMayHavePrinted));
    return;
  }
  if (recordProblem) {
    settle(ctx, id, kind,
           PrintOutcome{Error::withUserText(kJobsRecordRefusal + recordProblem.text(),
                                            kJobsRecordRefusal + recordProblem.userText())});
    return;
  }
  std::string decodeError;
  std::optional<std::string> bytes = base64Decode(payload, &decodeError);
  if (!bytes) {
    settle(ctx, id, kind, PrintOutcome{Error::msg(decodeError)});
    return;
  }
  // A job met after the quit is left to the service, which keeps it for after the restart.
  if (ctx.done()) return;
  const auto started = clock_.now();
  {
    // On disk before the first byte can reach the printer: a stop from here on leaves the job's
    // fate unknown, and it is never printed again by itself.
    MutexLock lock(recordMu_);
    recordProblem = printed_.recordSending(id, started);
    publishRecordState();
  }
  if (recordProblem) {
    settle(ctx, id, kind,
           PrintOutcome{Error::withUserText(kJobsRecordRefusal + recordProblem.text(),
                                            kJobsRecordRefusal + recordProblem.userText())});
    return;
  }
  Error refusal;
  std::optional<PrintJob> job = printer_.start(*bytes, "Velanu " + kind, &refusal);
  if (!job) {
    settle(ctx, id, kind, PrintOutcome{refusal}, false, &*bytes, started);
    return;
  }
  switch (job->wait(ctx)) {
    case PrintJob::Stage::Done:
      settle(ctx, id, kind, job->outcome(), false, &*bytes, started);
      return;
    case PrintJob::Stage::Ended:
      // Stopped while the document waited for the printer: it was not printed here, and the
      // service keeps the job for after the restart. One being written goes on, unwatched, and
      // its fate stays unknown.
      if (job->withdraw()) {
        MutexLock lock(recordMu_);
        if (Error e = printed_.recordUnsent(id, clock_.now())) logf("trabajos impresos: %v", e);
      }
      return;
    case PrintJob::Stage::Held:
      break;
  }
  // The printer holds the ticket (no paper, cover open, not taking data): it is in the printer,
  // or on its way, and will print when the printer can. Its outcome is posted when it comes;
  // meanwhile the loop goes on, and later jobs get the printer's refusal at once.
  {
    MutexLock lock(held_->mu);
    held_->holding.insert(id);
  }
  logf("trabajo %s (%s) espera a la impresora: %v", word(id), word(kind), job->heldError());
  JobLog waiting;
  waiting.ID = id;
  waiting.Kind = kind;
  waiting.At = Timestamp::now();
  waiting.Source = "velanu";
  waiting.State = kJobWaiting;
  app_.replaceLog(std::move(waiting));
  job->whenDone([held = held_, id, kind, job = *job, bytes = std::move(*bytes), started] {
    {
      MutexLock lock(held->mu);
      held->settled.push_back(HeldTickets::Settled{id, kind, job.outcome(), bytes, started});
    }
    held->cv.notify_all();
  });
}

void WorkLoop::settle(const Context& ctx, const std::string& id, const std::string& kind,
                      const PrintOutcome& outcome, bool wasHeld, const std::string* bytes,
                      std::chrono::system_clock::time_point started) {
  const Error& jobError = outcome.err;
  auto now = clock_.now();
  {
    MutexLock lock(recordMu_);
    if (printed_.unsure(id) && jobError && !outcome.sent) {
      // Nothing of it reached the printer: the service may send it again, and it then prints.
      if (Error e = printed_.recordUnsent(id, now)) logf("trabajos impresos: %v", e);
    }
    if (jobError.ok()) {
      // On disk as soon after the print as can be, and before the result goes out: a service
      // that sends the job again (it never got the result, or it sends it anyway) then meets an
      // agent that knows it printed, restarted or not. When the disk refuses, the ticket is
      // still reported as printed (it did print); memory keeps it from printing twice until a
      // restart, and the next tickets wait until the record works again.
      if (Error e = printed_.record(id, now)) logf("trabajos impresos: %v", e);
      publishRecordState();
    }
    printed_.forgetOld(now);
  }
  {
    MutexLock lock(held_->mu);
    held_->holding.erase(id);
  }

  JobLog entry;
  entry.ID = id;
  entry.Kind = kind;
  entry.OK = jobError.ok();
  entry.Error = jobError.userText();
  entry.At = Timestamp::now();
  entry.Source = "velanu";
  // Some of it reached the printer before the failure: it may be on paper, whole or in part.
  if (jobError && outcome.sent) entry.State = kJobUnknown;
  if (jobError) {
    logf("trabajo %s (%s) falló: %v", word(id), word(kind), jobError);
  } else if (bytes) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
    logf("trabajo %s (%s) impreso: %d bytes en %d ms", word(id), word(kind), bytes->size(), took);
  }
  if (kept_ && bytes) {
    KeptTicket kept{entry.ID, entry.Kind, Timestamp::local(now), entry.OK, entry.Error};
    if (Error e = kept_->keep(std::move(kept), *bytes, now)) logf("tickets guardados: %v", e);
  }
  // A held ticket's entry showed it waiting; now it shows how it ended.
  if (wasHeld) {
    app_.replaceLog(std::move(entry));
  } else {
    app_.addLog(std::move(entry));
  }

  (void)postResult(ctx, id, jobError);
  // After the post: a rewrite of the file is no reason to keep the service waiting.
  MutexLock lock(recordMu_);
  if (Error e = printed_.compactIfDue()) logf("trabajos impresos: %v", e);
  publishRecordState();
}

void WorkLoop::settleLate(const Context& ctx) {
  HeldTickets& held = *held_;
  std::stop_callback wake(ctx.stopToken(), [&held] {
    { MutexLock lock(held.mu); }
    held.cv.notify_all();
  });
  for (;;) {
    HeldTickets::Settled next;
    {
      MutexLock lock(held.mu);
      while (held.settled.empty() && !ctx.done()) held.cv.wait(lock);
      // At the quit, an outcome that has come is still reported, within the results' grace.
      if (held.settled.empty()) return;
      next = std::move(held.settled.front());
      held.settled.pop_front();
    }
    if (next.outcome.err.ok())
      logf("trabajo %s (%s) impreso tras esperar a la impresora", word(next.id), word(next.kind));
    settle(ctx, next.id, next.kind, next.outcome, true, &next.bytes, next.started);
    if (ctx.done()) return;
  }
}

Error WorkLoop::postResult(const Context& ctx, const std::string& id, const Error& jobError) {
  const std::string path = jobResultPath(id);
  const std::string body = jobResultBody(jobError);
  // The post has a context of its own: a quit that comes now must not cut off the report of a
  // ticket that has printed, or the service would send it again after the restart.
  const Context post = results_.withTimeout(app_.durations().requestLimit);
  Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = cloud_.call(post, "POST", path, &body);
    if (err.ok() || err.kind() == ErrorKind::Unpaired) return err;
    // Once the agent is quitting a failed post is not tried again; retrying only delays the
    // quit.
    if (ctx.done() || post.done()) return err;
    if (!clock_.sleepFor(ctx, app_.durations().resultRetryPause)) return err;
  }
  return err;
}

}  // namespace nubo
