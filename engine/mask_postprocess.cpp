// Mask upsampling, cut-outs and pixel boxes.
//
// upsample_mask computes every output value exactly as the per-pixel formula does (the same 32-bit
// float operations in the same order), but arranges the work so that it runs at memory speed:
// - the column terms (x0, x1, wx, 1 - wx) depend on the column alone and are computed once;
// - the "top" and "bottom" values depend only on the mask row and the column, so each mask row is
//   interpolated horizontally once per run of output rows that uses it, not once per output row;
// - what is left per pixel is bottom * wy + top * (1 - wy) over two cached rows, which vectorises;
// - rows are split between a few threads.
#include "engine/mask_postprocess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/parallel_for.h"

namespace spotra {
namespace {

constexpr int LAST = static_cast<int>(MASK_SIDE) - 1;  // 287
constexpr size_t MIN_ROWS_PER_THREAD_PIXELS = 1 << 18;  // do not start a thread for less work

// Position in the mask for output index i: (i + 0.5) * scale - 0.5, clamped to 0..287.
struct Tap {
  int i0;
  int i1;
  float w;      // weight of i1
  float w_inv;  // 1 - w, weight of i0
};

Tap tap(uint32_t i, float scale) {
  float f = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
  if (f < 0.0f) f = 0.0f;
  if (f > static_cast<float>(LAST)) f = static_cast<float>(LAST);
  const int i0 = static_cast<int>(std::floor(f));
  const float w = f - static_cast<float>(i0);
  return {i0, std::min(i0 + 1, LAST), w, 1.0f - w};
}

EngineError mask_length_error(size_t got) {
  return EngineError("mask has " + std::to_string(got) + " values, expected " + std::to_string(MASK_LEN));
}

// Writes the upsampled values of columns [x_begin, x_begin + out_width) of rows
// [y_begin, y_begin + rows) into out (row stride out_width). Columns and rows must lie inside the
// image.
void upsample_block(const float* mask, uint32_t width, uint32_t height, uint32_t x_begin, uint32_t out_width,
                    uint32_t y_begin, uint32_t rows, float* out) {
  const float sx = 288.0f / static_cast<float>(width);
  const float sy = 288.0f / static_cast<float>(height);
  std::vector<Tap> cols(out_width);
  for (uint32_t c = 0; c < out_width; ++c) cols[c] = tap(x_begin + c, sx);

  // Rows of the mask interpolated horizontally: hrow(r)[c] = m[r][x1] * wx + m[r][x0] * (1 - wx).
  std::vector<float> cache(2 * static_cast<size_t>(out_width));
  float* slot[2] = {cache.data(), cache.data() + out_width};
  int slot_row[2] = {-1, -1};
  auto hrow = [&](int r, int avoid) -> const float* {
    for (int s = 0; s < 2; ++s)
      if (slot_row[s] == r) return slot[s];
    const int s = (slot_row[0] == avoid) ? 1 : 0;
    const float* m = mask + static_cast<size_t>(r) * MASK_SIDE;
    float* dst = slot[s];
    for (uint32_t c = 0; c < out_width; ++c) dst[c] = m[cols[c].i1] * cols[c].w + m[cols[c].i0] * cols[c].w_inv;
    slot_row[s] = r;
    return dst;
  };

  for (uint32_t r = 0; r < rows; ++r) {
    const Tap t = tap(y_begin + r, sy);
    const float* top = hrow(t.i0, -1);
    const float* bottom = hrow(t.i1, t.i0);
    float* o = out + static_cast<size_t>(r) * out_width;
    const float wy = t.w;
    const float wy_inv = t.w_inv;
    for (uint32_t c = 0; c < out_width; ++c) o[c] = bottom[c] * wy + top[c] * wy_inv;
  }
}

// upsample_block over a block of rows, split between threads.
void upsample_parallel(const float* mask, uint32_t width, uint32_t height, uint32_t x_begin, uint32_t out_width,
                       uint32_t y_begin, uint32_t rows, float* out) {
  const size_t min_rows = std::max<size_t>(1, MIN_ROWS_PER_THREAD_PIXELS / std::max<uint32_t>(out_width, 1));
  parallel_for(rows, min_rows, [&](size_t begin, size_t end) {
    upsample_block(mask, width, height, x_begin, out_width, y_begin + static_cast<uint32_t>(begin),
                   static_cast<uint32_t>(end - begin), out + begin * out_width);
  });
}

// Mask value as alpha: clamped to 0..1, times 255, truncated; NaN gives 0.
inline uint8_t alpha_of(float v) {
  const float c = v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f;  // NaN fails v >= 0
  return static_cast<uint8_t>(static_cast<int>(c * 255.0f));
}

// Fills the cut-out from the image and region-sized mask values (row stride region.width).
void fill_cutout(const RgbImage& image, const float* region_mask, const CutoutRegion& region, RgbaImage& out) {
  const uint32_t inside_w =
      region.left < image.width ? std::min(region.width, image.width - region.left) : 0;  // columns inside the image
  const uint32_t inside_h = region.top < image.height ? std::min(region.height, image.height - region.top) : 0;
  const size_t min_rows = std::max<size_t>(1, MIN_ROWS_PER_THREAD_PIXELS / std::max<uint32_t>(region.width, 1));
  parallel_for(inside_h, min_rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const uint8_t* src = image.pixels.data() + ((region.top + r) * image.width + region.left) * 3;
      const float* m = region_mask + r * region.width;
      uint8_t* dst = out.pixels.data() + r * region.width * 4;
      for (uint32_t c = 0; c < inside_w; ++c) {
        dst[4 * c] = src[3 * c];
        dst[4 * c + 1] = src[3 * c + 1];
        dst[4 * c + 2] = src[3 * c + 2];
        dst[4 * c + 3] = alpha_of(m[c]);
      }
    }
  });
}

EngineResult<RgbaImage> new_cutout(const CutoutRegion& region) {
  try {
    RgbaImage out;
    out.width = region.width;
    out.height = region.height;
    out.pixels.assign(static_cast<size_t>(region.width) * region.height * 4, 0);
    return out;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return EngineError("out of memory for a " + std::to_string(region.width) + " x " + std::to_string(region.height) +
                     " cut-out");
}

EngineResult<std::vector<float>> new_values(uint32_t width, uint32_t height) {
  try {
    return std::vector<float>(static_cast<size_t>(width) * height);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return EngineError("out of memory for a " + std::to_string(width) + " x " + std::to_string(height) + " mask");
}

EngineError image_size_error(const RgbImage& image) {
  return EngineError("image has " + std::to_string(image.pixels.size()) + " bytes, expected " +
                     std::to_string(image.pixel_count() * 3));
}

}  // namespace

EngineResult<std::vector<float>> upsample_mask(std::span<const float> mask, uint32_t width, uint32_t height) {
  if (mask.size() != MASK_LEN) return mask_length_error(mask.size());
  if (width == 0 || height == 0) return std::vector<float>();
  auto out = new_values(width, height);
  if (!out.ok()) return out;
  upsample_parallel(mask.data(), width, height, 0, width, 0, height, out->data());
  return out;
}

CutoutRegion cutout_region(uint32_t image_width, uint32_t image_height, std::optional<PixelBox> crop) {
  CutoutRegion region{0, 0, image_width, image_height};
  if (crop) {
    const uint64_t left = crop->left < CROP_PADDING ? 0 : crop->left - CROP_PADDING;
    const uint64_t top = crop->top < CROP_PADDING ? 0 : crop->top - CROP_PADDING;
    const uint64_t right = std::min<uint64_t>(uint64_t{crop->right} + CROP_PADDING, image_width);
    const uint64_t bottom = std::min<uint64_t>(uint64_t{crop->bottom} + CROP_PADDING, image_height);
    region.left = static_cast<uint32_t>(left);
    region.top = static_cast<uint32_t>(top);
    region.width = right > left ? static_cast<uint32_t>(right - left) : 0;
    region.height = bottom > top ? static_cast<uint32_t>(bottom - top) : 0;
  }
  region.width = std::max<uint32_t>(region.width, 1);
  region.height = std::max<uint32_t>(region.height, 1);
  return region;
}

EngineResult<std::vector<float>> upsample_mask_region(std::span<const float> mask, uint32_t width, uint32_t height,
                                                      const CutoutRegion& region) {
  if (mask.size() != MASK_LEN) return mask_length_error(mask.size());
  auto out = new_values(region.width, region.height);
  if (!out.ok()) return out;
  const uint32_t inside_w = region.left < width ? std::min(region.width, width - region.left) : 0;
  const uint32_t inside_h = region.top < height ? std::min(region.height, height - region.top) : 0;
  if (inside_w == 0 || inside_h == 0) return out;  // all zeros
  if (inside_w == region.width) {
    upsample_parallel(mask.data(), width, height, region.left, inside_w, region.top, inside_h, out->data());
  } else {
    // Narrower than the region: compute the inside columns, then spread them to the region's stride.
    std::vector<float> tmp;
    try {
      tmp.resize(static_cast<size_t>(inside_w) * inside_h);
    } catch (const std::bad_alloc&) {
      return EngineError("out of memory for a " + std::to_string(inside_w) + " x " + std::to_string(inside_h) +
                         " mask");
    }
    upsample_parallel(mask.data(), width, height, region.left, inside_w, region.top, inside_h, tmp.data());
    for (uint32_t r = 0; r < inside_h; ++r)
      std::memcpy(out->data() + static_cast<size_t>(r) * region.width, tmp.data() + static_cast<size_t>(r) * inside_w,
                  inside_w * sizeof(float));
  }
  return out;
}

EngineResult<RgbaImage> make_cutout(const RgbImage& image, std::span<const float> mask, std::optional<PixelBox> crop) {
  if (image.pixels.size() != image.pixel_count() * 3) return image_size_error(image);
  if (mask.size() != image.pixel_count()) {
    return EngineError("mask has " + std::to_string(mask.size()) + " values, expected " +
                       std::to_string(image.pixel_count()));
  }
  const CutoutRegion region = cutout_region(image.width, image.height, crop);
  auto out = new_cutout(region);
  if (!out.ok()) return out;
  const uint32_t inside_w = region.left < image.width ? std::min(region.width, image.width - region.left) : 0;
  const uint32_t inside_h = region.top < image.height ? std::min(region.height, image.height - region.top) : 0;
  const size_t min_rows = std::max<size_t>(1, MIN_ROWS_PER_THREAD_PIXELS / std::max<uint32_t>(region.width, 1));
  parallel_for(inside_h, min_rows, [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const size_t src_index = (region.top + r) * image.width + region.left;
      const uint8_t* src = image.pixels.data() + src_index * 3;
      const float* m = mask.data() + src_index;
      uint8_t* dst = out->pixels.data() + r * region.width * 4;
      for (uint32_t c = 0; c < inside_w; ++c) {
        dst[4 * c] = src[3 * c];
        dst[4 * c + 1] = src[3 * c + 1];
        dst[4 * c + 2] = src[3 * c + 2];
        dst[4 * c + 3] = alpha_of(m[c]);
      }
    }
  });
  return out;
}

EngineResult<RgbaImage> make_cutout_from_mask(const RgbImage& image, std::span<const float> mask288,
                                              std::optional<PixelBox> crop) {
  if (image.pixels.size() != image.pixel_count() * 3) return image_size_error(image);
  if (mask288.size() != MASK_LEN) return mask_length_error(mask288.size());
  const CutoutRegion region = cutout_region(image.width, image.height, crop);
  auto out = new_cutout(region);
  if (!out.ok()) return out;
  if (image.empty()) return out;  // nothing inside the image: 1 x 1 transparent
  auto region_mask = upsample_mask_region(mask288, image.width, image.height, region);
  if (!region_mask.ok()) return std::move(region_mask).error();
  fill_cutout(image, region_mask->data(), region, *out);
  return out;
}

PixelBox box_to_pixels(const std::array<float, 4>& box, uint32_t width, uint32_t height) {
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  auto edge = [](float v, float limit, uint32_t limit_int) -> uint32_t {
    float r = std::round(v);  // halves away from zero
    if (!(r >= 0.0f)) r = 0.0f;  // negative or NaN
    if (r > limit) r = limit;
    // float(limit_int) may round above limit_int (4294967295 becomes 2^32): convert through 64 bits.
    return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(r), limit_int));
  };
  return {edge(box[0] * w, w, width), edge(box[1] * h, h, height), edge(box[2] * w, w, width),
          edge(box[3] * h, h, height)};
}

}  // namespace spotra
