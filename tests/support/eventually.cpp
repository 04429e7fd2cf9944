/*
 * Polls a condition on the calling thread; pred runs before the clock is read, so even a zero
 * limit gets one check.
 */
#include "tests/support/eventually.h"

#include <thread>

namespace nubo::test {

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace nubo::test
