// Reading a log or an output the tests captured: how often a text occurs, and its last line.
#pragma once

#include <cstddef>
#include <string>

namespace nubo::test {

// How many times part occurs in text, overlapping occurrences included.
std::size_t occurrences(const std::string& text, const std::string& part);

// The last line of text, without its line end; trailing empty lines are skipped.
std::string lastLine(const std::string& text);

}  // namespace nubo::test
