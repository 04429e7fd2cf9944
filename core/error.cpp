#include "core/error.h"

#include <cstring>

namespace nubo {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

Error pathError(const std::string& op, const std::string& path, int errnum) {
  return Error::msg(op + " " + path + ": " + errnoText(errnum));
}

}  // namespace nubo
