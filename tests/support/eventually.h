// The one wait of the real-time tests on something they can observe.
#pragma once

#include <chrono>
#include <functional>

namespace nubo::test {

// Checks pred every few milliseconds until it holds or the limit passes; whether it held. The
// limit only guards against a hang: far beyond what a busy machine takes (CI runs on one).
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace nubo::test
