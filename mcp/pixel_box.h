// box_to_pixels as the MCP server reports boxes: a normalised box [x0, y0, x1, y1] to a pixel box
// [left, top, right, bottom]. Each edge is multiplied by the dimension taken as a float (one
// float multiplication), rounded half away from zero (roundf), clamped to 0..dimension-as-float,
// and converted to uint32 with saturation (NaN gives 0). Above 2^24 the bound is the dimension's
// float value, so a height of 16,777,219 gives a bottom of 16,777,220 for y1 = 1.
//
// The engine's box_to_pixels (engine/mask_postprocess.h) clamps to the integer dimension instead;
// the server keeps this form so that its answers match the documented protocol.
//
// Thread safety: a pure function.
#pragma once

#include <array>
#include <cstdint>

#include "engine/types.h"

namespace spotra::mcp {

PixelBox box_to_pixels(const std::array<float, 4>& box, uint32_t width, uint32_t height);

}  // namespace spotra::mcp
