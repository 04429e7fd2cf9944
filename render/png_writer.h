// The dot grid as a PNG file: one bit per dot, ink black, at the printer's 203 dpi.
#pragma once

#include <string>

#include "core/error.h"
#include "render/dot_grid.h"

namespace nubo {

// The PNG bytes of grid in out (a grid of no rows gives one blank row: PNG has no empty
// pictures). Fails only when libpng does, with its words.
Error encodePng(const DotGrid& grid, std::string& out);

}  // namespace nubo
