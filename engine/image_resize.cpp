// Tent-filter resize to the encoder's 1008 x 1008 planar input. See image_resize.h for the
// arithmetic; the code below keeps every float operation of the two-pass algorithm, in the same
// order per value, and changes only where the values live:
// - each worker thread takes a band of output rows; for one output row it runs the vertical pass
//   into a one-row float buffer (width x 3 values; the fourth, constant channel of the two-pass
//   description is never read and is not computed), then the horizontal pass from that buffer
//   straight into the three byte planes;
// - the vertical pass walks the buffer in column blocks that stay in the first-level cache, adding
//   one source row's products per sweep, so every value still sums its taps in increasing order.
#include "engine/image_resize.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "common/thread_pool.h"
#include "engine/types.h"

namespace spotra {
namespace {

constexpr size_t COLUMN_BLOCK = 2048;  // floats of the row buffer per vertical sweep (8 KiB)

// A channel value after the horizontal pass as a byte: below 0 (or NaN) gives 0, else the value
// capped at 255 and rounded half away from zero. For 0 <= v <= 255 the fraction v - trunc(v) is
// exact, so comparing it with 0.5 rounds exactly as std::round does.
inline uint8_t to_byte(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) v = 255.0f;
  const int t = static_cast<int>(v);
  return static_cast<uint8_t>(t + ((v - static_cast<float>(t)) >= 0.5f ? 1 : 0));
}

EngineError out_of_memory(const RgbImage& image) {
  return EngineError("not enough memory to resize a " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " image");
}

// acc[j] = acc[j] + src[j] x w for j < n (first: acc[j] = 0 + src[j] x w). Built for AVX2 as well
// as the baseline; the values are the same either way (no fused multiply-add).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate(const uint8_t* src, float w, float* acc, size_t n, bool first) {
  if (first) {
    for (size_t j = 0; j < n; ++j) acc[j] = 0.0f + static_cast<float>(src[j]) * w;
  } else {
    for (size_t j = 0; j < n; ++j) acc[j] = acc[j] + static_cast<float>(src[j]) * w;
  }
}

// Vertical pass of output row `o` into row (width x 3 floats).
void vertical_row(const RgbImage& image, const ResizeTaps& taps, uint32_t o, float* row) {
  const size_t row_len = static_cast<size_t>(image.width) * 3;
  const uint32_t first = taps.first[o];
  const uint32_t count = taps.count[o];
  const float* w = taps.weights.data() + taps.offset[o];
  const uint8_t* base = image.pixels.data() + static_cast<size_t>(first) * row_len;
  for (size_t j0 = 0; j0 < row_len; j0 += COLUMN_BLOCK) {
    const size_t n = std::min(row_len - j0, COLUMN_BLOCK);
    for (uint32_t k = 0; k < count; ++k) accumulate(base + k * row_len + j0, w[k], row + j0, n, k == 0);
  }
}

// Horizontal pass of one row buffer into output row `o` of the three planes. The row buffer has
// one float of padding after its width x 3 values (the SSE path reads four floats per pixel: red,
// green, blue and the next pixel's red, whose lane is never used).
void horizontal_row(const float* row, const ResizeTaps& taps, uint32_t o, uint8_t* planes) {
  uint8_t* red = planes + static_cast<size_t>(o) * INPUT_SIDE;
  uint8_t* green = red + INPUT_PLANE;
  uint8_t* blue = green + INPUT_PLANE;
  for (uint32_t c = 0; c < INPUT_SIDE; ++c) {
    const float* p = row + static_cast<size_t>(taps.first[c]) * 3;
    const float* w = taps.weights.data() + taps.offset[c];
    const uint32_t n = taps.count[c];
#ifdef __SSE2__
    // The three channels side by side in one vector: each lane adds its products in the same
    // order as the scalar sums, and converts to a byte exactly as to_byte does.
    __m128 acc = _mm_setzero_ps();
    for (uint32_t k = 0; k < n; ++k, p += 3) acc = _mm_add_ps(acc, _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[k])));
    const __m128 v = _mm_min_ps(_mm_max_ps(acc, _mm_setzero_ps()), _mm_set1_ps(255.0f));  // NaN -> 0
    __m128i t = _mm_cvttps_epi32(v);
    const __m128 frac = _mm_sub_ps(v, _mm_cvtepi32_ps(t));
    t = _mm_sub_epi32(t, _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f))));  // + 1 where >= 0.5
    alignas(16) int32_t bytes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), t);
    red[c] = static_cast<uint8_t>(bytes[0]);
    green[c] = static_cast<uint8_t>(bytes[1]);
    blue[c] = static_cast<uint8_t>(bytes[2]);
#else
    float r = 0.0f, g = 0.0f, b = 0.0f;
    for (uint32_t k = 0; k < n; ++k, p += 3) {
      r = r + p[0] * w[k];
      g = g + p[1] * w[k];
      b = b + p[2] * w[k];
    }
    red[c] = to_byte(r);
    green[c] = to_byte(g);
    blue[c] = to_byte(b);
#endif
  }
}

}  // namespace

EngineResult<ResizeTaps> tent_taps(uint32_t source_len) {
  try {
    ResizeTaps taps;
    taps.first.resize(INPUT_SIDE);
    taps.count.resize(INPUT_SIDE);
    taps.offset.resize(INPUT_SIDE);
    const int64_t n = source_len;
    const float ratio = static_cast<float>(source_len) / static_cast<float>(INPUT_SIDE);
    const float scale = std::max(1.0f, ratio);
    std::vector<float> w;
    for (uint32_t o = 0; o < INPUT_SIDE; ++o) {
      const float centre = (static_cast<float>(o) + 0.5f) * ratio;
      const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - scale)), 0, n - 1);
      int64_t right = static_cast<int64_t>(std::ceil(centre + scale));
      right = right <= left ? left + 1 : std::min(right, n);
      w.clear();
      float sum = 0.0f;
      for (int64_t i = left; i < right; ++i) {
        const float x = (static_cast<float>(i) - (centre - 0.5f)) / scale;
        const float weight = std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f;
        w.push_back(weight);
        sum = sum + weight;
      }
      for (float& v : w) v = v / sum;
      // Leave out zero taps at both ends (a NaN weight, from a zero sum, is kept).
      size_t lo = 0, hi = w.size();
      while (hi - lo > 1 && w[lo] == 0.0f) ++lo;
      while (hi - lo > 1 && w[hi - 1] == 0.0f) --hi;
      taps.first[o] = static_cast<uint32_t>(left + static_cast<int64_t>(lo));
      taps.count[o] = static_cast<uint32_t>(hi - lo);
      taps.offset[o] = static_cast<uint32_t>(taps.weights.size());
      taps.weights.insert(taps.weights.end(), w.begin() + static_cast<std::ptrdiff_t>(lo),
                          w.begin() + static_cast<std::ptrdiff_t>(hi));
    }
    return taps;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return EngineError("not enough memory for the resize filter of " + std::to_string(source_len) + " pixels");
}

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

  auto vertical = tent_taps(image.height);
  if (!vertical.ok()) return std::move(vertical).error();
  auto horizontal = tent_taps(image.width);
  if (!horizontal.ok()) return std::move(horizontal).error();

  std::atomic<bool> failed{false};
  // Bands of at least 8 rows, fewer for wide images only when there is little work in total.
  parallel_chunks(INPUT_SIDE, 8, [&](size_t begin, size_t end) {
    std::vector<float> row;
    try {
      row.resize(static_cast<size_t>(image.width) * 3 + 1);  // + 1: see horizontal_row
    } catch (const std::bad_alloc&) {
      failed = true;
      return;
    } catch (const std::length_error&) {
      failed = true;
      return;
    }
    for (size_t o = begin; o < end; ++o) {
      vertical_row(image, *vertical, static_cast<uint32_t>(o), row.data());
      horizontal_row(row.data(), *horizontal, static_cast<uint32_t>(o), planes.data());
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
