// Tent-filter resize of a whole image to the encoder's 1008 x 1008 planar input, with the passes of
// engine/input_resize_passes.h (the streamed resize uses the same ones).
#include "engine/image_resize.h"

#include <algorithm>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/input_resize_passes.h"
#include "engine/types.h"

namespace spotra {
namespace {

// Builds the memory error for both the fresh-buffer path and the resize path, naming the image's
// width and height.
EngineError out_of_memory(const RgbImage& image) {
  return EngineError("not enough memory to resize a " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " image");
}

}  // namespace

std::optional<EngineError> write_input_planes(const RgbImage& image, std::span<uint8_t> planes) {
  const size_t pixels = image.pixel_count();
  // Both tests are needed: 299 bytes for 100 pixels fails the quotient (99), while 301 bytes
  // passes it (100) and is caught only by the remainder.
  if (image.pixels.size() / 3 != pixels || image.pixels.size() % 3 != 0) {
    return EngineError("image has " + std::to_string(image.pixels.size()) + " bytes, expected " +
                       std::to_string(pixels) + " x 3");
  }
  if (planes.size() != INPUT_BYTES) return EngineError("encoder input buffer has the wrong size");
  if (image.empty()) {
    // Every byte is still written, so nothing from a kept buffer's last image shows through.
    std::fill(planes.begin(), planes.end(), uint8_t{0});  // black
    return std::nullopt;
  }

  // An image already 1008 x 1008 is only split into planes, with no filtering.
  if (image.width == INPUT_SIDE && image.height == INPUT_SIDE) {
    const uint8_t* src = image.pixels.data();
    for (size_t p = 0; p < INPUT_PLANE; ++p) {
      planes[p] = src[3 * p];
      planes[INPUT_PLANE + p] = src[3 * p + 1];
      planes[2 * INPUT_PLANE + p] = src[3 * p + 2];
    }
    return std::nullopt;
  }

  try {
    const InputResizePlan plan = plan_input_resize(image.width, image.height);
    const size_t stride = static_cast<size_t>(image.width) * 3;
    // Across first holds one block of column sums per source row, so memory follows the height
    // rather than width x 1008.
    if (plan.across_first) {
      std::vector<float, DefaultInitAllocator<float>> sums(size_t{image.height} * ACROSS_ROW_FLOATS);
      sum_across(plan, image.pixels.data(), stride, 0, image.height, sums.data());
      write_across_first(plan, sums.data(), planes.data());
    } else {
      write_down_first(plan, image.pixels.data(), 0, stride, 0, INPUT_SIDE, planes.data());
    }
  } catch (const std::bad_alloc&) {
    return out_of_memory(image);
  }
  return std::nullopt;
}

EngineResult<std::vector<uint8_t>> resize_to_input_planes(const RgbImage& image) {
  // Allocates its own buffer; the bytes match write_input_planes into a kept one.
  std::vector<uint8_t> planes;
  try {
    planes.resize(INPUT_BYTES);
  } catch (const std::bad_alloc&) {
    return out_of_memory(image);
  }
  if (std::optional<EngineError> failed = write_input_planes(image, planes)) return std::move(*failed);
  return planes;
}

}  // namespace spotra
