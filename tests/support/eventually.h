// The one wait of the real-time tests on something they can observe.
#pragma once

#include <chrono>
#include <functional>

namespace nubo::test {

// The bound on a wait that a limit under test ends (a printer that never answers or reads, a held
// worker); without the limit the wait would last for ever. It guards against a hang, far above
// the limits, and is no measure of them: a busy machine can stretch any of them.
inline constexpr std::chrono::seconds kHangGuard{30};

// Checks pred every few milliseconds until it holds or the limit passes; whether it held. The
// limit only guards against a hang: far beyond what a busy machine takes (CI runs on one).
bool eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace nubo::test
