/*
 * Converts each normalised box edge to a pixel edge through one float multiply, rounding, clamping
 * and saturation.
 */
#include "mcp/pixel_box.h"

#include <cmath>

namespace spotra::mcp {
namespace {

uint32_t edge(float coordinate, float dimension) {
  float v = std::roundf(coordinate * dimension);
  if (v < 0.0f) v = 0.0f;
  if (v > dimension) v = dimension;
  // Comparisons with NaN are false, so NaN passes both clamps unchanged and is caught here.
  if (std::isnan(v)) return 0;
  // 4294967040 is the largest float below 2^32; anything above it saturates.
  if (v > 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace

PixelBox box_to_pixels(const std::array<float, 4>& box, uint32_t width, uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  return {edge(box[0], w), edge(box[1], h), edge(box[2], w), edge(box[3], h)};
}

}  // namespace spotra::mcp
