// The one wait of the real-time tests on something they can observe.
#pragma once

#include <chrono>
#include <functional>

namespace nubo::test {

// Checks pred every few milliseconds until it holds or the limit passes; whether it held. The
// limit only guards against a hang: pick it generous, since CI runs on a busy machine.
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

}  // namespace nubo::test
