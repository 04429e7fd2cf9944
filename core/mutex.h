// A mutex that clang's thread-safety analysis understands (the standard one carries no
// attributes), and its scoped lock. Waits on a condition variable take the MutexLock itself:
// std::condition_variable_any unlocks and relocks it through unlock() and lock().
#pragma once

#include <mutex>

#include "core/thread_annotations.h"

namespace nubo {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For condition variables, which release the lock while they wait and take it back before
  // they return; to the analysis the lock is held throughout.
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    m_.lock();
    held_ = true;
  }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    held_ = false;
    m_.unlock();
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace nubo
