/*
 * Draws on a grid of packed bits that starts with no rows, so growTo must come before any drawing
 * that is to show. Fill, invert and the half turn clip their rectangle to the rows there are at
 * that moment. They change only dots left of width_, so the spare bits that end a row stay zero
 * and inkInRow can count whole bytes.
 */
#include "render/dot_grid.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace nubo {

// Rounds up to whole bytes: 20 dots take (20 + 7) / 8 = 3.
DotGrid::DotGrid(int width) : width_(std::max(width, 1)), stride_((width_ + 7) / 8) {}

bool DotGrid::dot(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return row(y)[x / 8] & (0x80 >> (x % 8));
}

// Does not check the position; the caller must keep it inside the grid.
void DotGrid::setDot(int x, int y, bool ink) {
  std::uint8_t& byte = bits_[std::size_t(y) * stride_ + x / 8];
  const std::uint8_t bit = 0x80 >> (x % 8);
  byte = ink ? (byte | bit) : (byte & ~bit);
}

void DotGrid::fill(int x, int y, int w, int h) {
  // With x = -3 and w = 5 this gives 0 to 2, so dots 0 and 1 are drawn.
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  for (int yy = y0; yy < y1; ++yy) {
    std::uint8_t* r = bits_.data() + std::size_t(yy) * stride_;
    for (int xx = x0; xx < x1; ++xx) r[xx / 8] |= 0x80 >> (xx % 8);
  }
}

void DotGrid::invert(int x, int y, int w, int h) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  for (int yy = y0; yy < y1; ++yy) {
    std::uint8_t* r = bits_.data() + std::size_t(yy) * stride_;
    for (int xx = x0; xx < x1; ++xx) r[xx / 8] ^= 0x80 >> (xx % 8);
  }
}

void DotGrid::rotateHalfTurn(int x, int y, int w, int h) {
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width_);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height_);
  if (x0 >= x1 || y0 >= y1) return;
  // Swap each dot with its mirror through the rectangle's centre; the first half of the dots
  // in reading order meets every pair once.
  const long long count = static_cast<long long>(x1 - x0) * (y1 - y0);
  // A 4 x 2 rectangle takes 4 steps, the first pairing (0,0) with (3,1). With an odd count the
  // centre dot is its own mirror and stays.
  for (long long i = 0; i < count / 2; ++i) {
    const int ax = x0 + int(i % (x1 - x0)), ay = y0 + int(i / (x1 - x0));
    const int bx = x1 - 1 - (ax - x0), by = y1 - 1 - (ay - y0);
    const bool a = dot(ax, ay), b = dot(bx, by);
    if (a != b) {
      setDot(ax, ay, b);
      setDot(bx, by, a);
    }
  }
}

void DotGrid::growTo(int height) {
  if (height <= height_) return;
  // The stride is fixed, so old rows keep their place, but the storage may move: a pointer taken
  // from row() must be fetched again.
  bits_.resize(std::size_t(height) * stride_, 0);
  height_ = height;
}

int DotGrid::inkInRow(int y) const {
  if (y < 0 || y >= height_) return 0;
  int n = 0;
  const std::uint8_t* r = row(y);
  for (int i = 0; i < stride_; ++i) n += std::popcount(r[i]);
  return n;
}

}  // namespace nubo
