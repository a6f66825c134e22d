#include "common/image_rows.h"

#include <utility>

#include "common/large_buffer.h"

namespace spotra {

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
