// The printer's dot grid: one bit per dot of the paper, as the print head would burn it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nubo {

// A picture of paper, width dots across (384 for 58 mm paper at 203 dpi, 576 for 80 mm) and as
// many rows as were grown. Rows are packed eight dots to a byte, the leftmost dot in the highest
// bit; a set bit is ink. Drawing outside the grid is clipped, never an error.
class DotGrid {
 public:
  explicit DotGrid(int width = 384);

  int width() const { return width_; }
  int height() const { return height_; }
  // Bytes per packed row.
  int stride() const { return stride_; }
  const std::uint8_t* row(int y) const { return bits_.data() + std::size_t(y) * stride_; }

  // Whether dot (x, y) is ink; false outside the grid.
  bool dot(int x, int y) const;
  // Ink in the rectangle, clipped to the grid.
  void fill(int x, int y, int w, int h);
  // Swaps ink and paper in the rectangle, clipped to the grid.
  void invert(int x, int y, int w, int h);
  // Turns the rectangle half a turn in place (clipped to the grid first).
  void rotateHalfTurn(int x, int y, int w, int h);
  // Adds blank rows until the grid is at least height rows high.
  void growTo(int height);
  // Dots of ink in row y.
  int inkInRow(int y) const;

 private:
  void setDot(int x, int y, bool ink);

  int width_;
  int stride_;
  int height_ = 0;
  std::vector<std::uint8_t> bits_;
};

}  // namespace nubo
