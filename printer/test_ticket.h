// The test ticket that the panel prints to check the printer, and the folding of outside texts
// to the printable ASCII that a plain ESC/POS code page shows right.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nubo {

// Folds the Spanish accented letters, ñ, ü and € to ASCII; every other character outside
// 32..126 (line ends and invalid bytes included) becomes one "?", so the value stays on its line.
std::string asciiOnly(std::string_view text);

// The ESC/POS bytes of the test ticket, dated now (local time).
std::string localTestPage(std::string_view orgName, std::string_view agentName,
                          std::string_view target);
// The same, dated at the given moment.
std::string localTestPage(std::string_view orgName, std::string_view agentName,
                          std::string_view target, std::chrono::system_clock::time_point at);

}  // namespace nubo
