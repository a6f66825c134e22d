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
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/large_buffer.h"
#include "common/thread_pool.h"

namespace spotra {
namespace {

constexpr int LAST = static_cast<int>(MASK_SIDE) - 1;   // 287
constexpr size_t MIN_ROWS_PER_THREAD_PIXELS = 1 << 18;  // do not start a thread for less work
constexpr size_t STREAM_BYTES = size_t{32} << 20;       // outputs at least this large bypass the caches
constexpr uint32_t COLUMN_BLOCK = 1u << 16;             // columns of a region's rows worked through at once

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

// The column terms of a block of output columns, as separate arrays so that the loops over them
// vectorise: they depend on the column alone, so they are computed once per call and shared by
// the threads.
struct ColumnTaps {
  std::vector<int32_t> i0, i1;
  std::vector<float> w, w_inv;
  size_t size() const { return w.size(); }
};

// Columns [x_begin, x_begin + count) of a result `width` wide. Throws std::bad_alloc.
ColumnTaps column_taps(uint32_t width, uint32_t x_begin, uint32_t count) {
  const float sx = 288.0f / static_cast<float>(width);
  ColumnTaps cols;
  cols.i0.resize(count);
  cols.i1.resize(count);
  cols.w.resize(count);
  cols.w_inv.resize(count);
  for (uint32_t c = 0; c < count; ++c) {
    const Tap t = tap(x_begin + c, sx);
    cols.i0[c] = t.i0;
    cols.i1[c] = t.i1;
    cols.w[c] = t.w;
    cols.w_inv[c] = t.w_inv;
  }
  return cols;
}

// One mask row interpolated horizontally: dst[c] = m[x1] * wx + m[x0] * (1 - wx). Built for AVX2
// (gathers) as well as the baseline; the values are the same either way.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void interpolate_row(const float* m, const ColumnTaps& cols, float* dst) {
  const int32_t* i0 = cols.i0.data();
  const int32_t* i1 = cols.i1.data();
  const float* w = cols.w.data();
  const float* w_inv = cols.w_inv.data();
  const size_t n = cols.size();
  for (size_t c = 0; c < n; ++c) dst[c] = m[i1[c]] * w[c] + m[i0[c]] * w_inv[c];
}

// Produces upsampled rows of the columns given by `cols`, one row at a time. Keeps the last two
// mask rows interpolated horizontally (hrow(r)[c] = m[r][x1] * wx + m[r][x0] * (1 - wx)), which
// neighbouring output rows share. One per thread. The constructor throws std::bad_alloc.
class MaskRows {
 public:
  MaskRows(const float* mask, uint32_t height, const ColumnTaps& cols)
      : mask_(mask), sy_(288.0f / static_cast<float>(height)), cols_(cols), cache_(2 * cols.size()) {}

  // Writes the values of output row y into out (cols.size() floats). `stream`: non-temporal stores
  // (for outputs far larger than the caches, which then need no read of the destination first;
  // the values are the same).
  void row(uint32_t y, float* out, bool stream) {
    const Tap t = tap(y, sy_);
    const float* top = hrow(t.i0, -1);
    const float* bottom = hrow(t.i1, t.i0);
    const float wy = t.w;
    const float wy_inv = t.w_inv;
    const size_t n = cols_.size();
    size_t c = 0;
#ifdef __SSE2__
    if (stream) {
      for (; c < n && (reinterpret_cast<uintptr_t>(out + c) & 15) != 0; ++c) out[c] = bottom[c] * wy + top[c] * wy_inv;
      const __m128 vwy = _mm_set1_ps(wy);
      const __m128 vwy_inv = _mm_set1_ps(wy_inv);
      for (; c + 4 <= n; c += 4) {
        const __m128 b = _mm_mul_ps(_mm_loadu_ps(bottom + c), vwy);
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(top + c), vwy_inv);
        _mm_stream_ps(out + c, _mm_add_ps(b, a));
      }
    }
#endif
    for (; c < n; ++c) out[c] = bottom[c] * wy + top[c] * wy_inv;
  }

 private:
  const float* hrow(int r, int keep) {
    for (int s = 0; s < 2; ++s)
      if (row_of_[s] == r) return slot(s);
    const int s = row_of_[0] == keep ? 1 : 0;
    float* dst = slot(s);
    interpolate_row(mask_ + static_cast<size_t>(r) * MASK_SIDE, cols_, dst);
    row_of_[s] = r;
    return dst;
  }
  float* slot(int s) { return cache_.data() + static_cast<size_t>(s) * cols_.size(); }

  const float* mask_;
  float sy_;
  const ColumnTaps& cols_;
  std::vector<float> cache_;
  int row_of_[2] = {-1, -1};
};

// Rows of at least this many pixels per thread.
size_t min_rows_for(uint32_t row_width) {
  return std::max<size_t>(1, MIN_ROWS_PER_THREAD_PIXELS / std::max<uint32_t>(row_width, 1));
}

// Calls fn(y_begin, y_end, x_begin, x_end) on several threads for bands of rows [0, rows) by blocks
// of columns [0, columns): a very wide region is worked through in blocks of COLUMN_BLOCK columns,
// so the column terms and row buffers of a thread never grow with the width. Exceptions from fn
// are rethrown in the caller (thread_pool.h).
template <typename Fn>
void for_bands_and_blocks(uint32_t rows, uint32_t columns, Fn&& fn) {
  const uint32_t blocks = (columns + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
  const uint32_t block_width = std::min(columns, COLUMN_BLOCK);
  const size_t most_bands = std::max<size_t>(1, rows / min_rows_for(block_width));
  const size_t bands = std::min<size_t>(most_bands, size_t{4} * pool_threads());
  parallel_for(bands * blocks, 0, [&](size_t item) {
    const size_t band = item / blocks, block = item % blocks;
    const auto x_begin = static_cast<uint32_t>(block * COLUMN_BLOCK);
    fn(static_cast<uint32_t>(rows * band / bands), static_cast<uint32_t>(rows * (band + 1) / bands), x_begin,
       std::min(columns, x_begin + COLUMN_BLOCK));
  });
}

// Writes the upsampled values of columns [x_begin, x_begin + out_width) of rows
// [y_begin, y_begin + rows) into out (row stride out_width), on several threads. Columns and rows
// must lie inside the image. Throws std::bad_alloc (before any thread starts, or reported from
// the threads after they finished).
void upsample_block(const float* mask, uint32_t width, uint32_t height, uint32_t x_begin, uint32_t out_width,
                    uint32_t y_begin, uint32_t rows, float* out) {
  const ColumnTaps cols = column_taps(width, x_begin, out_width);
  const bool stream = size_t{out_width} * rows * sizeof(float) >= STREAM_BYTES;
  std::atomic<bool> failed{false};
  parallel_chunks(rows, min_rows_for(out_width), [&](size_t begin, size_t end) {
    try {
      MaskRows gen(mask, height, cols);
      for (size_t r = begin; r < end; ++r) gen.row(y_begin + static_cast<uint32_t>(r), out + r * out_width, stream);
#ifdef __SSE2__
      if (stream) _mm_sfence();
#endif
    } catch (const std::bad_alloc&) {
      failed = true;
    }
  });
  if (failed) throw std::bad_alloc();
}

// Mask value as alpha: clamped to 0..1, times 255, truncated; NaN gives 0.
inline uint8_t alpha_of(float v) {
  const float c = v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f;  // NaN fails v >= 0
  return static_cast<uint8_t>(static_cast<int>(c * 255.0f));
}

// Sizes `out` for the cut-out of `region`, reusing its storage when it is large enough. Its pixels
// are not cleared: the caller writes the part inside the image and clear_outside() the rest.
std::optional<EngineError> prepare_cutout(const CutoutRegion& region, RgbaImage& out) {
  try {
    if (static_cast<size_t>(region.width) * region.height > std::numeric_limits<size_t>::max() / 4) {
      throw std::length_error("cut-out size");
    }
    out.width = region.width;
    out.height = region.height;
    reset_large(out.pixels, static_cast<size_t>(region.width) * region.height * 4);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  out = RgbaImage();
  return EngineError("out of memory for a " + std::to_string(region.width) + " x " + std::to_string(region.height) +
                     " cut-out");
}

// Makes the part of a cut-out that lies outside the image transparent black: the columns from
// `inside_w` on in the first `inside_h` rows, and every row from `inside_h` on.
void clear_outside(RgbaImage& out, uint32_t inside_w, uint32_t inside_h) {
  const size_t stride = static_cast<size_t>(out.width) * 4;
  if (inside_w < out.width) {
    for (uint32_t r = 0; r < inside_h; ++r) {
      std::memset(out.pixels.data() + r * stride + size_t{inside_w} * 4, 0, (out.width - inside_w) * size_t{4});
    }
  }
  if (inside_h < out.height) {
    std::memset(out.pixels.data() + inside_h * stride, 0, (out.height - inside_h) * stride);
  }
}

EngineResult<std::vector<float>> new_values(uint32_t width, uint32_t height) {
  try {
    std::vector<float> values;
    reset_large(values, static_cast<size_t>(width) * height);
    return values;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return EngineError("out of memory for a " + std::to_string(width) + " x " + std::to_string(height) + " mask");
}

EngineError out_of_memory_error(uint32_t width, uint32_t height) {
  return EngineError("out of memory for a " + std::to_string(width) + " x " + std::to_string(height) + " mask");
}

// Whether the pixel buffer holds width x height x 3 bytes (without overflow for any size).
bool pixels_match(const RgbImage& image) {
  return image.pixels.size() % 3 == 0 && image.pixels.size() / 3 == image.pixel_count();
}

EngineError image_size_error(const RgbImage& image) {
  return EngineError("image has " + std::to_string(image.pixels.size()) + " bytes, expected " +
                     std::to_string(image.width) + " x " + std::to_string(image.height) + " x 3");
}

}  // namespace

EngineResult<std::vector<float>> upsample_mask(std::span<const float> mask, uint32_t width, uint32_t height) {
  if (mask.size() != MASK_LEN) return mask_length_error(mask.size());
  if (width == 0 || height == 0) return std::vector<float>();
  auto out = new_values(width, height);
  if (!out.ok()) return out;
  try {
    upsample_block(mask.data(), width, height, 0, width, 0, height, out->data());
  } catch (const std::bad_alloc&) {
    return out_of_memory_error(width, height);
  }
  return out;
}

EngineResult<std::span<float>> upsample_mask_into(std::span<const float> mask, uint32_t width, uint32_t height,
                                                  std::span<float> out) {
  if (mask.size() != MASK_LEN) return mask_length_error(mask.size());
  const size_t count = static_cast<size_t>(width) * height;
  if (out.size() < count) {
    return EngineError("output has room for " + std::to_string(out.size()) + " values, " + std::to_string(count) +
                       " needed");
  }
  if (count == 0) return out.first(0);
  try {
    upsample_block(mask.data(), width, height, 0, width, 0, height, out.data());
  } catch (const std::bad_alloc&) {
    return out_of_memory_error(width, height);
  }
  return out.first(count);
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

namespace {

// Columns and rows of `region` that lie inside a width x height image.
uint32_t inside_width(const CutoutRegion& region, uint32_t width) {
  return region.left < width ? std::min(region.width, width - region.left) : 0;
}
uint32_t inside_height(const CutoutRegion& region, uint32_t height) {
  return region.top < height ? std::min(region.height, height - region.top) : 0;
}

// One cut-out row: colours from the image row, alpha from the mask values.
inline void cutout_row(const uint8_t* src, const float* m, uint32_t n, uint8_t* dst) {
  for (uint32_t c = 0; c < n; ++c) {
    dst[4 * c] = src[3 * c];
    dst[4 * c + 1] = src[3 * c + 1];
    dst[4 * c + 2] = src[3 * c + 2];
    dst[4 * c + 3] = alpha_of(m[c]);
  }
}

}  // namespace

EngineResult<std::vector<float>> upsample_mask_region(std::span<const float> mask, uint32_t width, uint32_t height,
                                                      const CutoutRegion& region) {
  if (mask.size() != MASK_LEN) return mask_length_error(mask.size());
  auto out = new_values(region.width, region.height);
  if (!out.ok()) return out;
  const uint32_t inside_w = inside_width(region, width);
  const uint32_t inside_h = inside_height(region, height);
  if (inside_w == 0 || inside_h == 0) return out;  // all zeros
  try {
    for_bands_and_blocks(inside_h, inside_w, [&](uint32_t y_begin, uint32_t y_end, uint32_t x_begin, uint32_t x_end) {
      const ColumnTaps cols = column_taps(width, region.left + x_begin, x_end - x_begin);
      MaskRows gen(mask.data(), height, cols);
      std::vector<float> values(x_end - x_begin);
      for (uint32_t r = y_begin; r < y_end; ++r) {
        gen.row(region.top + r, values.data(), false);
        std::memcpy(out->data() + size_t{r} * region.width + x_begin, values.data(), values.size() * sizeof(float));
      }
    });
  } catch (const std::bad_alloc&) {
    return out_of_memory_error(region.width, region.height);
  }
  return out;
}

EngineResult<RgbaImage> make_cutout(const RgbImage& image, std::span<const float> mask, std::optional<PixelBox> crop) {
  if (!pixels_match(image)) return image_size_error(image);
  if (mask.size() != image.pixel_count()) {
    return EngineError("mask has " + std::to_string(mask.size()) + " values, expected " +
                       std::to_string(image.pixel_count()));
  }
  const CutoutRegion region = cutout_region(image.width, image.height, crop);
  RgbaImage out;
  if (std::optional<EngineError> failed = prepare_cutout(region, out)) return std::move(*failed);
  const uint32_t inside_w = inside_width(region, image.width);
  const uint32_t inside_h = inside_height(region, image.height);
  clear_outside(out, inside_w, inside_h);
  parallel_chunks(inside_h, min_rows_for(region.width), [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) {
      const size_t src_index = (region.top + r) * image.width + region.left;
      cutout_row(image.pixels.data() + src_index * 3, mask.data() + src_index, inside_w,
                 out.pixels.data() + r * region.width * 4);
    }
  });
  return out;
}

std::optional<EngineError> make_cutout_from_mask_into(const RgbImage& image, std::span<const float> mask288,
                                                      std::optional<PixelBox> crop, RgbaImage& out) {
  if (!pixels_match(image)) return image_size_error(image);
  if (mask288.size() != MASK_LEN) return mask_length_error(mask288.size());
  const CutoutRegion region = cutout_region(image.width, image.height, crop);
  if (std::optional<EngineError> failed = prepare_cutout(region, out)) return failed;
  const uint32_t inside_w = inside_width(region, image.width);
  const uint32_t inside_h = inside_height(region, image.height);
  clear_outside(out, inside_w, inside_h);
  if (inside_w == 0 || inside_h == 0) return std::nullopt;  // nothing of the image: transparent
  // Each thread upsamples a band of the region's rows, one block of columns at a time, into a buffer
  // of one block's row and writes them out at once: the same values as upsample_mask, without a
  // full-size (or region-size, or even row-size) mask in memory.
  try {
    for_bands_and_blocks(inside_h, inside_w, [&](uint32_t y_begin, uint32_t y_end, uint32_t x_begin, uint32_t x_end) {
      const ColumnTaps cols = column_taps(image.width, region.left + x_begin, x_end - x_begin);
      MaskRows gen(mask288.data(), image.height, cols);
      std::vector<float> values(x_end - x_begin);
      for (uint32_t r = y_begin; r < y_end; ++r) {
        gen.row(region.top + r, values.data(), false);
        const size_t src_index = (size_t{region.top} + r) * image.width + region.left + x_begin;
        cutout_row(image.pixels.data() + src_index * 3, values.data(), x_end - x_begin,
                   out.pixels.data() + (size_t{r} * region.width + x_begin) * 4);
      }
    });
  } catch (const std::bad_alloc&) {
    return EngineError("out of memory for a " + std::to_string(region.width) + " x " + std::to_string(region.height) +
                       " cut-out");
  }
  return std::nullopt;
}

EngineResult<RgbaImage> make_cutout_from_mask(const RgbImage& image, std::span<const float> mask288,
                                              std::optional<PixelBox> crop) {
  RgbaImage out;
  if (std::optional<EngineError> failed = make_cutout_from_mask_into(image, mask288, crop, out)) {
    return std::move(*failed);
  }
  return out;
}

PixelBox box_to_pixels(const std::array<float, 4>& box, uint32_t width, uint32_t height) {
  // The dimensions as 32-bit floats are both the multipliers and the upper bounds: above 2^24 the
  // bound is the float's value (a height of 16,777,219 gives a bottom of 16,777,220).
  auto edge = [](float coordinate, float dimension) -> uint32_t {
    float v = std::roundf(coordinate * dimension);  // one float product, halves away from zero
    if (v < 0.0f) v = 0.0f;
    if (v > dimension) v = dimension;
    if (std::isnan(v)) return 0;
    if (v > 4294967040.0f) return UINT32_MAX;  // the largest float below 2^32; saturate above it
    return static_cast<uint32_t>(v);
  };
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  return {edge(box[0], w), edge(box[1], h), edge(box[2], w), edge(box[3], h)};
}

}  // namespace spotra
