// Plain 8-bit images: pixels row by row from the top-left, channels interleaved, no row padding.
// Value types; not safe to change from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spotra {

template <int Channels>
struct Image8 {
  static constexpr int CHANNELS = Channels;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * Channels bytes

  size_t pixel_count() const { return static_cast<size_t>(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
};

using GrayImage = Image8<1>;
using RgbImage = Image8<3>;   // red, green, blue
using RgbaImage = Image8<4>;  // red, green, blue, straight (not premultiplied) alpha

}  // namespace spotra
