#include "printer/printer_worker.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "core/log.h"
#include "core/mutex.h"

namespace nubo {

namespace {

struct Task {
  bool isCheck = false;
  std::string target;
  std::string document;
  std::string documentName;
  // Written by the worker before done is set, read by the caller after.
  Error result;
  PrinterStatus status;
  bool abandoned = false;  // under Queue::mu: its caller stopped waiting while it ran
};

}  // namespace

struct PrinterWorker::Queue {
  explicit Queue(std::shared_ptr<PrinterPort> p) : port(std::move(p)) {}

  const std::shared_ptr<PrinterPort> port;

  Mutex mu;
  std::condition_variable_any cv;  // a task queued or done, the stop, the worker's end
  std::deque<std::shared_ptr<Task>> waiting GUARDED_BY(mu);
  std::shared_ptr<Task> running GUARDED_BY(mu);
  // Tasks the worker has finished; the caller takes its own out.
  std::deque<std::shared_ptr<Task>> finished GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  bool ended GUARDED_BY(mu) = false;

  void run() {
    for (;;) {
      std::shared_ptr<Task> task;
      {
        MutexLock lock(mu);
        while (waiting.empty() && !stopping) cv.wait(lock);
        if (waiting.empty()) break;
        task = waiting.front();
        waiting.pop_front();
        running = task;
      }
      execute(*task);
      {
        MutexLock lock(mu);
        running.reset();
        if (!task->abandoned) finished.push_back(task);
      }
      cv.notify_all();
    }
    {
      MutexLock lock(mu);
      ended = true;
    }
    cv.notify_all();
  }

  void execute(Task& task) {
    try {
      if (task.isCheck) {
        task.status = port->check(task.target);
      } else {
        task.result = port->write(task.target, task.document, task.documentName);
      }
    } catch (const std::exception& e) {
      logf("impresora: %v", std::string(e.what()));
      task.result = Error::msg(e.what());
      task.status = PrinterStatus{task.target, "file", false, e.what()};
    }
  }

  // Queues task and waits for it; false when ctx ended first or the worker stopped, with the
  // reason in *why.
  bool submit(const Context& ctx, const std::shared_ptr<Task>& task, Error* why) {
    // Registered before the lock is taken: a context that has already ended runs the callback
    // at once, here.
    std::stop_callback wake(ctx.stopToken(), [this] {
      { MutexLock lock(mu); }
      cv.notify_all();
    });
    MutexLock lock(mu);
    if (stopping) {
      *why = Error::msg(kPrinterStoppedText);
      return false;
    }
    waiting.push_back(task);
    cv.notify_all();
    const auto deadline = ctx.deadline();
    for (;;) {
      if (auto it = std::find(finished.begin(), finished.end(), task); it != finished.end()) {
        finished.erase(it);
        return true;
      }
      bool ctxEnded = ctx.done();
      if (ctxEnded || (stopping && task != running)) {
        // Not started: it never will. Started: it goes on without us.
        std::erase(waiting, task);
        if (task == running) task->abandoned = true;
        *why = ctxEnded ? ctx.err() : Error::msg(kPrinterStoppedText);
        return false;
      }
      if (deadline) {
        cv.wait_until(lock, *deadline);
      } else {
        cv.wait(lock);
      }
    }
  }
};

PrinterWorker::PrinterWorker(std::shared_ptr<PrinterPort> port)
    : queue_(std::make_shared<Queue>(std::move(port))) {
  thread_ = std::thread([queue = queue_] { queue->run(); });
}

PrinterWorker::~PrinterWorker() {
  stop(std::chrono::milliseconds(0));
}

Error PrinterWorker::print(const Context& ctx, std::string target, std::string document,
                           std::string documentName) {
  auto task = std::make_shared<Task>();
  task->target = std::move(target);
  task->document = std::move(document);
  task->documentName = std::move(documentName);
  Error why;
  if (!queue_->submit(ctx, task, &why)) return why;
  return task->result;
}

std::optional<PrinterStatus> PrinterWorker::check(const Context& ctx, std::string target) {
  auto task = std::make_shared<Task>();
  task->isCheck = true;
  task->target = std::move(target);
  Error why;
  if (!queue_->submit(ctx, task, &why)) return std::nullopt;
  return task->status;
}

PrinterPort& PrinterWorker::port() {
  return *queue_->port;
}

void PrinterWorker::stop(std::chrono::milliseconds limit) {
  if (!thread_.joinable()) return;
  bool ended;
  {
    MutexLock lock(queue_->mu);
    queue_->stopping = true;
    queue_->waiting.clear();
    queue_->cv.notify_all();
    // An idle worker ends at once; only a write in progress is given the limit.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!queue_->ended && (!queue_->running || std::chrono::steady_clock::now() < until)) {
      if (queue_->running) {
        queue_->cv.wait_until(lock, until);
      } else {
        queue_->cv.wait(lock);
      }
    }
    ended = queue_->ended;
  }
  if (ended) {
    thread_.join();
  } else {
    logf("impresora: un documento sigue bloqueado al parar; se deja atrás");
    thread_.detach();
  }
}

}  // namespace nubo
