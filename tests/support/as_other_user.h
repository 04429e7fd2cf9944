// Running a piece of a test as another account of this computer: the tests run as root, whom no
// permission stops, so a refusal of the system has to be met by somebody else.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/support/forked_child.h"

namespace nubo::test {

// The user "nobody": the tests run as root, whom no permission stops.
inline constexpr uid_t kUnprivileged = 65534;

// Runs fn in a child process as an unprivileged user and returns what it returned; nothing
// when the child could not drop its privileges or did not end normally. fn runs as ForkedChild
// runs it: no threads, no locks of other threads.
inline std::optional<std::string> asUnprivilegedUser(const std::function<std::string()>& fn) {
  ForkedChild child(fn, kUnprivileged);
  std::optional<std::string> said = child.said();
  if (child.release() != 0) return std::nullopt;
  return said;
}

}  // namespace nubo::test
