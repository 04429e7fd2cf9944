/*
 * Draws bytes from the kernel with getrandom until the buffer is full, then spells each one as two
 * hexadecimal digits, high half first.
 */
#include "core/random_hex.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/error.h"

namespace nubo {

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // The call may return fewer bytes than asked, so each round requests only what is still
    // missing after got.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "Velanu Nubo: sin fuente de números aleatorios: %s\n",
                   errnoText(errno).c_str());
      std::exit(1);
    }
    got += static_cast<std::size_t>(r);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace nubo
