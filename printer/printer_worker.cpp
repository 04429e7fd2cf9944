#include "printer/printer_worker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"

namespace nubo {

struct PrintJob::Task {
  enum class State { Waiting, Running, Done };

  bool isCheck = false;
  bool drawerQuestion = false;  // a check that asks for the drawer sensor's level
  std::string target;
  std::string document;
  std::string documentName;
  // Under Shared::mu.
  State state = State::Waiting;
  bool held = false;  // running, and its printer holds it
  Error heldError;
  PrintOutcome outcome;
  PrinterStatus status;            // of a check
  std::optional<bool> level;       // of a drawer question
  std::function<void()> whenDone;  // run once, when done
};

using Task = PrintJob::Task;

struct PrintJob::Shared {
  explicit Shared(std::shared_ptr<PrinterPort> p) : port(std::move(p)) {
    wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Shared() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  const std::shared_ptr<PrinterPort> port;
  // Readable while endNow is set (both under mu, so a wake meant for one document never reaches
  // the next).
  int wakeFd = -1;
  std::atomic<bool> endNow{false};

  Mutex mu;
  std::condition_variable_any cv;  // a task queued, held or done, the stop, the worker's end
  std::deque<std::shared_ptr<Task>> waiting GUARDED_BY(mu);
  std::shared_ptr<Task> running GUARDED_BY(mu);
  // The printer that holds the running document: its status and what later documents are told.
  struct Held {
    std::string target;
    PrinterStatus status;
    Error refusal;
  };
  std::optional<Held> held GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;

  Mutex listenerMu;  // held while the listeners run, so that one can be removed safely
  std::map<int, std::function<void(const PrinterStatus&)>> listeners GUARDED_BY(listenerMu);
  int nextListener GUARDED_BY(listenerMu) = 0;

  // Ends task with out (or status, for a check) and hands back its whenDone.
  static std::function<void()> finish(Task& task, PrintOutcome out) {
    task.state = Task::State::Done;
    task.held = false;
    task.outcome = std::move(out);
    return std::move(task.whenDone);
  }

  void wake() REQUIRES(mu) {
    endNow = true;
    const std::uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]]
      ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void rest() REQUIRES(mu) {
    endNow = false;
    std::uint64_t count;
    if (wakeFd >= 0) [[maybe_unused]]
      ssize_t n = ::read(wakeFd, &count, sizeof count);
  }

  void tell(const PrinterStatus& status) EXCLUDES(listenerMu) {
    MutexLock lock(listenerMu);
    for (const auto& [id, listener] : listeners) listener(status);
  }

  static void runAll(std::vector<std::function<void()>>& fns) {
    for (auto& fn : fns) {
      if (fn) fn();
    }
  }

  void run() {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        MutexLock lock(mu);
        while (waiting.empty() && !stopping) cv.wait(lock);
        if (waiting.empty()) break;
        task = waiting.front();
        waiting.pop_front();
        task->state = Task::State::Running;
        running = task;
        rest();
      }
      execute(*task);
      std::function<void()> done;
      {
        MutexLock lock(mu);
        running.reset();
        held.reset();
        done = finish(*task, task->outcome);
      }
      cv.notify_all();
      if (done) done();
    }
    {
      MutexLock lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  // What a port tells of the running document.
  class Watch final : public DocumentWatch {
   public:
    Watch(Shared& shared, Task& task) : shared_(shared), task_(task) {}
    int wakeFd() const override { return shared_.wakeFd; }
    bool endNow() const override { return shared_.endNow; }
    void held(const PrinterStatus& status, const Error& refusal) override {
      std::vector<std::function<void()>> done;
      {
        MutexLock lock(shared_.mu);
        shared_.held = Held{task_.target, status, refusal};
        // Whatever waits for this printer gets its word now, instead of the printer later.
        std::erase_if(shared_.waiting, [&](const std::shared_ptr<Task>& t) {
          if (t->target != task_.target) return false;
          if (t->isCheck) t->status = status;
          done.push_back(finish(*t, PrintOutcome{t->isCheck ? Error() : refusal}));
          return true;
        });
        // Work for another printer may have come while this one seemed to go on (queue() wakes
        // only a document held at that moment): it is not left behind a printer held again.
        if (!shared_.waiting.empty()) shared_.wake();
      }
      shared_.cv.notify_all();
      runAll(done);
      // The panel hears it before the document's own caller does: whoever learns that the
      // document is held finds the panel saying why.
      shared_.tell(status);
      {
        MutexLock lock(shared_.mu);
        task_.held = true;
        task_.heldError = refusal;
      }
      shared_.cv.notify_all();
    }
    void going(const PrinterStatus& status) override {
      {
        MutexLock lock(shared_.mu);
        shared_.held.reset();
        task_.held = false;
      }
      shared_.cv.notify_all();
      shared_.tell(status);
    }

   private:
    Shared& shared_;
    Task& task_;
  };

  void execute(Task& task) {
    try {
      if (task.drawerQuestion) {
        task.level = port->drawerLevel(task.target);
      } else if (task.isCheck) {
        task.status = port->check(task.target);
      } else {
        Watch watch(*this, task);
        task.outcome = port->print(task.target, task.document, task.documentName, watch);
      }
    } catch (const std::exception& e) {
      logf("impresora: %v", std::string(e.what()));
      // Whatever the port did before it failed may have reached the printer.
      task.outcome = PrintOutcome{Error::msg(e.what()), true, false};
      task.status = PrinterStatus{task.target, "file", false, e.what()};
    }
  }

  // Queues task, or finishes it at once; the whenDone to run when finished here.
  std::function<void()> queue(const std::shared_ptr<Task>& task) EXCLUDES(mu) {
    std::function<void()> done;
    {
      MutexLock lock(mu);
      if (stopping) {
        done = finish(*task, PrintOutcome{Error::msg(kPrinterStoppedText)});
      } else if (held && held->target == task->target) {
        if (task->isCheck) task->status = held->status;
        done = finish(*task, PrintOutcome{task->isCheck ? Error() : held->refusal});
      } else {
        // Work for another printer: the one that holds the worker was changed, and its document
        // is given up rather than left in the way.
        if (held) wake();
        waiting.push_back(task);
      }
    }
    cv.notify_all();
    return done;
  }
};

PrintJob::Stage PrintJob::wait(const Context& ctx, bool untilHeld) {
  Shared& q = *queue_;
  // Registered before the lock is taken: a context that has already ended runs the callback at
  // once, here.
  std::stop_callback wakeUp(ctx.stopToken(), [&q] {
    { MutexLock lock(q.mu); }
    q.cv.notify_all();
  });
  const auto deadline = ctx.deadline();
  MutexLock lock(q.mu);
  for (;;) {
    if (task_->state == Task::State::Done) return Stage::Done;
    if (untilHeld && task_->held) return Stage::Held;
    if (ctx.done()) return Stage::Ended;
    if (deadline) {
      q.cv.wait_until(lock, *deadline);
    } else {
      q.cv.wait(lock);
    }
  }
}

PrintOutcome PrintJob::outcome() const {
  MutexLock lock(queue_->mu);
  return task_->outcome;
}

Error PrintJob::heldError() const {
  MutexLock lock(queue_->mu);
  return task_->heldError;
}

bool PrintJob::withdraw() {
  MutexLock lock(queue_->mu);
  if (task_->state != Task::State::Waiting) return false;
  std::erase(queue_->waiting, task_);
  // Nobody waits for it any more: its whenDone goes with it.
  task_->whenDone = nullptr;
  Shared::finish(*task_, PrintOutcome{Error::msg(kPrinterStoppedText)});
  return true;
}

void PrintJob::whenDone(std::function<void()> fn) {
  {
    MutexLock lock(queue_->mu);
    if (task_->state != Task::State::Done) {
      task_->whenDone = std::move(fn);
      return;
    }
  }
  fn();
}

PrinterWorker::PrinterWorker(std::shared_ptr<PrinterPort> port)
    : queue_(std::make_shared<PrintJob::Shared>(std::move(port))) {
  thread_ = std::thread([queue = queue_] { queue->run(); });
}

PrinterWorker::~PrinterWorker() {
  stop(std::chrono::milliseconds(0));
}

PrintJob PrinterWorker::submit(std::string target, std::string document, std::string documentName) {
  auto task = std::make_shared<Task>();
  task->target = std::move(target);
  task->document = std::move(document);
  task->documentName = std::move(documentName);
  PrintJob job(queue_, task);
  if (auto done = queue_->queue(task)) done();
  return job;
}

Error PrinterWorker::print(const Context& ctx, std::string target, std::string document,
                           std::string documentName) {
  if (ctx.done()) return ctx.err();
  PrintJob job = submit(std::move(target), std::move(document), std::move(documentName));
  switch (job.wait(ctx)) {
    case PrintJob::Stage::Done:
      return job.outcome().err;
    case PrintJob::Stage::Held:
      return job.heldError();
    case PrintJob::Stage::Ended:
      // Not started: it never will. Started: it goes on without us.
      job.withdraw();
      return ctx.err();
  }
  return ctx.err();
}

std::shared_ptr<Task> PrinterWorker::runCheck(const Context& ctx, std::string target,
                                              bool drawerQuestion) {
  auto task = std::make_shared<Task>();
  task->isCheck = true;
  task->drawerQuestion = drawerQuestion;
  task->target = std::move(target);
  PrintJob job(queue_, task);
  if (auto done = queue_->queue(task)) done();
  if (job.wait(ctx, false) != PrintJob::Stage::Done) {
    job.withdraw();
    return nullptr;
  }
  MutexLock lock(queue_->mu);
  if (task->outcome.err) return nullptr;  // the worker has stopped
  return task;
}

std::optional<PrinterStatus> PrinterWorker::check(const Context& ctx, std::string target) {
  auto task = runCheck(ctx, std::move(target), false);
  if (!task) return std::nullopt;
  MutexLock lock(queue_->mu);
  return task->status;
}

std::optional<bool> PrinterWorker::drawerLevel(const Context& ctx, std::string target) {
  auto task = runCheck(ctx, std::move(target), true);
  if (!task) return std::nullopt;
  MutexLock lock(queue_->mu);
  return task->level;
}

PrinterPort& PrinterWorker::port() {
  return *queue_->port;
}

int PrinterWorker::addStatusListener(std::function<void(const PrinterStatus&)> listener) {
  MutexLock lock(queue_->listenerMu);
  const int id = queue_->nextListener++;
  queue_->listeners.emplace(id, std::move(listener));
  return id;
}

void PrinterWorker::removeStatusListener(int id) {
  MutexLock lock(queue_->listenerMu);
  queue_->listeners.erase(id);
}

void PrinterWorker::close() {
  std::vector<std::function<void()>> done;
  {
    MutexLock lock(queue_->mu);
    queue_->stopping = true;
    for (const auto& task : queue_->waiting) {
      done.push_back(
          PrintJob::Shared::finish(*task, PrintOutcome{Error::msg(kPrinterStoppedText)}));
    }
    queue_->waiting.clear();
  }
  queue_->cv.notify_all();
  PrintJob::Shared::runAll(done);
}

void PrinterWorker::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  close();
  bool ended;
  {
    PrintJob::Shared& q = *queue_;
    MutexLock lock(q.mu);
    // An idle worker ends at once; a document in progress is given the limit, then woken.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!q.ended && q.running && std::chrono::steady_clock::now() < until) {
      q.cv.wait_until(lock, until);
    }
    if (!q.ended && q.running) q.wake();
    // Woken, a document ends within a poll; only a connection or a status question that does
    // not watch the wake (half a second at most) holds it longer.
    until = std::chrono::steady_clock::now() + std::max(limit, std::chrono::milliseconds(1000));
    while (!q.ended && std::chrono::steady_clock::now() < until) q.cv.wait_until(lock, until);
    ended = q.ended;
  }
  if (ended) {
    thread_.join();
  } else {
    logf("impresora: un documento sigue bloqueado al parar; se deja atrás");
    thread_.detach();
  }
}

}  // namespace nubo
