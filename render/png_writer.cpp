#include "render/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace nubo {

namespace {

// 203 dots per inch in the pixels per metre that PNG states.
constexpr png_uint_32 kDotsPerMetre = 7992;

struct Sink {
  std::string* out;
  std::string error;
};

void appendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), n);
}

void flushNothing(png_structp) {}

void keepError(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  sink->error = message;
  png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

// libpng reports its errors by a long jump back here; nothing in this frame needs destroying.
bool writeRows(png_structp png, png_infop info, const DotGrid& grid, const png_byte* blankRow) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int rows = grid.height() > 0 ? grid.height() : 1;
  png_set_IHDR(png, info, png_uint_32(grid.width()), png_uint_32(rows), 1, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_pHYs(png, info, kDotsPerMetre, kDotsPerMetre, PNG_RESOLUTION_METER);
  // Filters only help pictures with more than one bit per pixel.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  // The grid's set bits are ink; in a grey PNG a zero bit is black.
  png_set_invert_mono(png);
  for (int y = 0; y < rows; ++y) {
    png_write_row(png, grid.height() > 0 ? grid.row(y) : blankRow);
  }
  png_write_end(png, info);
  return true;
}

}  // namespace

Error encodePng(const DotGrid& grid, std::string& out) {
  out.clear();
  Sink sink{&out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, keepError, ignoreWarning);
  if (!png) return Error::msg("png: sin memoria");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Error::msg("png: sin memoria");
  }
  png_set_write_fn(png, &sink, appendBytes, flushNothing);
  const std::vector<png_byte> blankRow(std::size_t(grid.stride()), 0);
  const bool ok = writeRows(png, info, grid, blankRow.data());
  png_destroy_write_struct(&png, &info);
  if (!ok) {
    out.clear();
    return Error::msg("png: " + sink.error);
  }
  return {};
}

}  // namespace nubo
