#include "common/image_rows.h"

#include <algorithm>
#include <cstring>

#include "common/large_buffer.h"

namespace spotra {

void RgbRowSink::take_image(RgbImage&& image) {
  start(image.width, image.height);
  const size_t stride = static_cast<size_t>(image.width) * 3;
  // Bands of about 1 MiB: large enough to make each call cheap, small enough for a sink's window.
  const auto band = static_cast<uint32_t>(std::max<size_t>(1, (size_t{1} << 20) / std::max<size_t>(stride, 1)));
  for (uint32_t first = 0; first < image.height; first += std::min(band, image.height - first)) {
    const uint32_t count = std::min(band, image.height - first);
    std::memcpy(rows(first, count), image.pixels.data() + first * stride, count * stride);
  }
  finish();
}

void RgbImageSink::start(uint32_t width, uint32_t height) {
  image_.width = width;
  image_.height = height;
  stride_ = static_cast<size_t>(width) * 3;
  image_.pixels.clear();  // nothing to copy should the storage have to grow
  reserve_large(image_.pixels, stride_ * height);
}

uint8_t* RgbImageSink::rows(uint32_t first, uint32_t count) {
  // Within the reserved capacity: no reallocation, and PixelVector does not write the new bytes.
  const size_t end = (static_cast<size_t>(first) + count) * stride_;
  if (image_.pixels.size() < end) image_.pixels.resize(end);
  return image_.pixels.data() + static_cast<size_t>(first) * stride_;
}

void RgbImageSink::finish() { image_.pixels.resize(stride_ * image_.height, 0); }

void RgbImageSink::take_image(RgbImage&& image) { image_ = std::move(image); }

}  // namespace spotra
