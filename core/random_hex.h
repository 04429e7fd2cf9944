#pragma once

#include <cstddef>
#include <string>

namespace nubo {

// n bytes from the kernel's random source as 2n lower-case hexadecimal digits. The agent cannot
// make its secrets without it, so a failing source ends the process with status 1.
std::string randomHex(std::size_t n);

}  // namespace nubo
