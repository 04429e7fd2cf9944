// A piece of a test run in a child process made by fork alone, without a program of its own: for
// what ChildProcess cannot express, a function of the test that must run in a copy of the test's
// own address space, as another account (the tests run as root, whom no permission stops) or
// holding what the test's own descriptor limit must not count. Every program a test starts goes
// through ChildProcess; every fork of a test goes through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/child_process.h"

namespace nubo::test {

class ForkedChild {
 public:
  // Runs fn in a child process, as the account uid (its user and its group, no other groups) when
  // one is given. What fn returns reaches said(); then the child keeps whatever fn left open
  // (connections, files) until release() or the object's end, and exits 0. It exits 2 when it
  // cannot become uid.
  // The child is a copy of the test with the forking thread alone: fn must not start threads nor
  // take a lock that another thread of the test may hold; system calls and memory are safe. A
  // check that fails inside fn fails in the copy alone: return what the test is to check.
  explicit ForkedChild(const std::function<std::string()>& fn,
                       std::optional<uid_t> uid = std::nullopt);
  // release()
  ~ForkedChild();
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // What fn returned, once the child has sent it all; nothing when the child ended without
  // sending it (it could not become uid, or died) or has not sent it within limit, a guard
  // against a hang after which the child is killed. Only the first call waits.
  std::optional<std::string> said(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Lets the child end and waits for it, killing it when it has not ended within limit: its exit
  // status; nothing when it did not exit by itself (a signal ended it) or never started.
  std::optional<int> release(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ChildProcess process_;  // its waits and signals
  int said_ = -1;         // what fn returned, length first
  int hold_ = -1;         // closing it lets the child end
  std::optional<std::string> heard_;
  bool listened_ = false;
};

}  // namespace nubo::test
