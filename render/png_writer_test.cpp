/*
 * Encodes small grids with encodePng, then checks raw header bytes at fixed offsets and the dots
 * libpng reads back through decode, where a set dot must return as 0 and an unset one as 255.
 */
#include "render/png_writer.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

namespace nubo {
namespace {

// The PNG read back through libpng as one grey byte per dot.
std::vector<png_byte> decode(const std::string& bytes, png_image& image) {
  image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return pixels;
}

TEST(PngWriter, OneBitPerDotInkBlack) {
  DotGrid grid(384);
  grid.growTo(3);
  // Opposite corners catch a mirrored or flipped picture; the run from x 10 to 29 begins and ends
  // inside a byte, which catches wrong bit order.
  grid.fill(0, 0, 1, 1);
  grid.fill(383, 2, 1, 1);
  grid.fill(10, 1, 20, 1);
  std::string png;
  ASSERT_FALSE(encodePng(grid, png));
  // The header states one bit of grey per pixel.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Offset 24 follows 8 signature bytes, 4 of chunk length, 4 of chunk type, 4 of width and 4 of
  // height.
  EXPECT_EQ(png[24], 1);  // bit depth
  EXPECT_EQ(png[25], 0);  // colour type: grey
  EXPECT_NE(png.find("pHYs"), std::string::npos);

  png_image image;
  const std::vector<png_byte> pixels = decode(png, image);
  ASSERT_EQ(image.width, 384u);
  ASSERT_EQ(image.height, 3u);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 384; ++x) {
      ASSERT_EQ(pixels[std::size_t(y) * 384 + x], grid.dot(x, y) ? 0 : 255) << x << "," << y;
    }
  }
}

TEST(PngWriter, AGridWithoutRowsGivesOneBlankRow) {
  std::string png;
  ASSERT_FALSE(encodePng(DotGrid(576), png));
  png_image image;
  const std::vector<png_byte> pixels = decode(png, image);
  EXPECT_EQ(image.width, 576u);
  EXPECT_EQ(image.height, 1u);
  EXPECT_EQ(pixels, std::vector<png_byte>(576, 255));
}

}  // namespace
}  // namespace nubo
