#include "render/dot_grid.h"

#include <gtest/gtest.h>

namespace nubo {
namespace {

TEST(DotGrid, FillsInvertsAndTurnsWithinItsEdges) {
  DotGrid g(20);
  g.growTo(4);
  g.fill(-3, 1, 5, 1);   // clipped on the left: dots 0 and 1
  g.fill(18, 2, 10, 9);  // clipped on the right and below: dots 18 and 19 of rows 2 and 3
  EXPECT_TRUE(g.dot(0, 1));
  EXPECT_TRUE(g.dot(1, 1));
  EXPECT_FALSE(g.dot(2, 1));
  EXPECT_TRUE(g.dot(19, 3));
  EXPECT_FALSE(g.dot(20, 3));
  EXPECT_FALSE(g.dot(19, 4));
  EXPECT_EQ(g.inkInRow(2), 2);

  g.invert(0, 0, 3, 1);
  EXPECT_EQ(g.inkInRow(0), 3);

  // Half a turn of the top-left 4 x 2: (0,0),(1,0),(2,0) and (0,1),(1,1) become
  // (3,1),(2,1),(1,1) and (3,0),(2,0).
  g.rotateHalfTurn(0, 0, 4, 2);
  EXPECT_EQ(g.inkInRow(0), 2);
  EXPECT_TRUE(g.dot(2, 0) && g.dot(3, 0));
  EXPECT_TRUE(g.dot(1, 1) && g.dot(2, 1) && g.dot(3, 1));
  EXPECT_FALSE(g.dot(0, 1));

  g.growTo(2);  // never shrinks
  EXPECT_EQ(g.height(), 4);
}

TEST(DotGrid, PacksEightDotsToAByteLeftmostHighest) {
  DotGrid g(384);
  EXPECT_EQ(g.stride(), 48);
  g.growTo(1);
  g.fill(0, 0, 1, 1);
  g.fill(9, 0, 1, 1);
  EXPECT_EQ(g.row(0)[0], 0x80);
  EXPECT_EQ(g.row(0)[1], 0x40);
}

}  // namespace
}  // namespace nubo
