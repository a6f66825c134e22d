/*
 * Table test for box_to_pixels. It covers exact bounds, out-of-range and infinite coordinates,
 * NaN, half-way rounding, boxes whose edges are not ordered, zero dimensions, and dimensions
 * beyond float precision.
 */
#include "mcp/pixel_box.h"

#include <gtest/gtest.h>

#include <limits>

namespace spotra::mcp {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(PixelBoxTest, Conversions) {
  const struct {
    std::array<float, 4> box;
    uint32_t w, h;
    PixelBox expected;
  } cases[] = {
      {{0, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{-0.1f, -0.2f, 1.3f, 1.5f}, 640, 480, {0, 0, 640, 480}},
      {{-0.0007f, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{-0.002f, 0, 1, 1}, 640, 480, {0, 0, 640, 480}},
      {{0.25f, 0.125f, 0.5f, 0.5f}, 10, 4, {3, 1, 5, 2}},  // halves away from zero
      {{0.35f, 0, 0, 0}, 10, 4, {4, 0, 0, 0}},             // the product is a float: 3.5 exactly
      {{NaN, NaN, NaN, NaN}, 640, 480, {0, 0, 0, 0}},
      {{INF, -INF, INF, -INF}, 640, 480, {640, 0, 640, 0}},
      {{0.8f, 0.9f, 0.2f, 0.1f}, 640, 480, {512, 432, 128, 48}},  // not reordered
      {{0.5f, NaN, INF, 1}, 0, 0, {0, 0, 0, 0}},
      {{0, 0, 1, 1}, 16777217, 16777219, {0, 0, 16777216, 16777220}},
      {{0, 0, 1, 1}, 4294967295u, 1, {0, 0, 4294967295u, 1}},
  };
  // For example, 0.25 × 10 = 2.5 rounds away from zero to 3. A height of 16777219 becomes 16777220
  // as a float, so y1 = 1 gives that bottom; a width of 16777217 becomes 16777216.
  for (const auto& c : cases) {
    EXPECT_EQ(box_to_pixels(c.box, c.w, c.h), c.expected)
        << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3] << " " << c.w << "x" << c.h;
  }
}

}  // namespace
}  // namespace spotra::mcp
