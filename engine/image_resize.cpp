// Tent-filter resize to the encoder's 1008 x 1008 planar input, with the triangle filter of
// common/triangle_filter.h: each worker thread takes a band of output rows; for one output row it
// runs the column pass into a one-row float buffer (width x 3 values; the fourth, constant channel
// of the two-pass description is never read and is not computed), then the row pass from that
// buffer straight into the three byte planes. Every float operation of the two-pass algorithm is
// kept, in the same order per value; only where the values live changes.
#include "engine/image_resize.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/thread_pool.h"
#include "common/triangle_filter.h"
#include "engine/types.h"

namespace spotra {
namespace {

EngineError out_of_memory(const RgbImage& image) {
  return EngineError("not enough memory to resize a " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " image");
}

EngineResult<TriangleTaps> input_taps(uint32_t source_len) {
  try {
    return triangle_taps(source_len, INPUT_SIDE);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return EngineError("not enough memory for the resize filter of " + std::to_string(source_len) + " pixels");
}

}  // namespace

std::optional<EngineError> write_input_planes(const RgbImage& image, std::span<uint8_t> planes) {
  const size_t pixels = image.pixel_count();
  if (image.pixels.size() / 3 != pixels || image.pixels.size() % 3 != 0) {
    return EngineError("image has " + std::to_string(image.pixels.size()) + " bytes, expected " +
                       std::to_string(pixels) + " x 3");
  }
  if (planes.size() != INPUT_BYTES) return EngineError("encoder input buffer has the wrong size");
  if (image.empty()) {
    std::fill(planes.begin(), planes.end(), uint8_t{0});  // black
    return std::nullopt;
  }

  if (image.width == INPUT_SIDE && image.height == INPUT_SIDE) {
    const uint8_t* src = image.pixels.data();
    for (size_t p = 0; p < INPUT_PLANE; ++p) {
      planes[p] = src[3 * p];
      planes[INPUT_PLANE + p] = src[3 * p + 1];
      planes[2 * INPUT_PLANE + p] = src[3 * p + 2];
    }
    return std::nullopt;
  }

  auto vertical = input_taps(image.height);
  if (!vertical.ok()) return std::move(vertical).error();
  auto horizontal = input_taps(image.width);
  if (!horizontal.ok()) return std::move(horizontal).error();

  std::atomic<bool> failed{false};
  // Bands of at least 8 rows, fewer for wide images only when there is little work in total.
  parallel_chunks(INPUT_SIDE, 8, [&](size_t begin, size_t end) {
    std::vector<float> row;
    try {
      row.resize(static_cast<size_t>(image.width) * 3 + 1);  // + 1: see triangle_row_pass
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    } catch (const std::length_error&) {
      failed = true;
      return;
    }
    const size_t row_len = static_cast<size_t>(image.width) * 3;
    for (size_t o = begin; o < end; ++o) {
      triangle_column_pass(image.pixels.data(), row_len, *vertical, static_cast<uint32_t>(o), row.data());
      uint8_t* red = planes.data() + o * INPUT_SIDE;
      uint8_t* green = red + INPUT_PLANE;
      uint8_t* blue = green + INPUT_PLANE;
      triangle_row_pass<3>(row.data(), *horizontal, INPUT_SIDE, [&](uint32_t x, uint32_t bytes) {
        red[x] = static_cast<uint8_t>(bytes);
        green[x] = static_cast<uint8_t>(bytes >> 8);
        blue[x] = static_cast<uint8_t>(bytes >> 16);
      });
    }
  });
  if (failed) return out_of_memory(image);
  return std::nullopt;
}

EngineResult<std::vector<uint8_t>> resize_to_input_planes(const RgbImage& image) {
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
