/*
 * Plain string searches that tests run over captured text.
 */
#include "tests/support/text_search.h"

namespace nubo::test {

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::string lastLine(const std::string& text) {
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  // "a\nb\n\n" has become "a\nb" here and gives "b".
  auto nl = body.rfind('\n');
  return nl == std::string::npos ? body : body.substr(nl + 1);
}

}  // namespace nubo::test
