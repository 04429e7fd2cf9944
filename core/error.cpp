#include "core/error.h"

#include <cstring>

#include "core/ascii.h"

namespace nubo {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  return asciiLower(strerror_r(errnum, buf, sizeof buf));
}

Error pathError(const std::string& op, const std::string& path, int errnum) {
  return Error::msg(op + " " + path + ": " + errnoText(errnum));
}

}  // namespace nubo
