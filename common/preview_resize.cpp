#include "common/preview_resize.h"

#include "common/large_buffer.h"
#include "common/thread_pool.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace spotra {

namespace {

// The taps of one output sample along one direction: source index of the first tap and the
// normalised weights, in source order.
struct Taps {
  uint32_t first = 0;
  uint32_t count = 0;
  size_t offset = 0;  // into Kernel::weights
};

struct Kernel {
  std::vector<Taps> taps;
  std::vector<float> weights;
};

// Weights for resizing `src` samples to `dst` samples, in 32-bit float and in this exact order:
// c = (o + 0.5) * ratio; window [floor(c - s), ceil(c + s)) limited to the source;
// w_i = max(0, 1 - |(i - (c - 0.5)) / s|) with s = max(1, ratio); then each w_i /= sum.
Kernel make_kernel(uint32_t src, uint32_t dst) {
  Kernel k;
  k.taps.resize(dst);
  const float ratio = static_cast<float>(src) / static_cast<float>(dst);
  const float sratio = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * sratio;
  for (uint32_t o = 0; o < dst; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, static_cast<int64_t>(src) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, static_cast<int64_t>(src));
    const float c = centre - 0.5f;
    Taps& t = k.taps[o];
    t.first = static_cast<uint32_t>(left);
    t.count = static_cast<uint32_t>(right - left);
    t.offset = k.weights.size();
    float sum = 0.0f;
    for (int64_t i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - c) / sratio;
      const float ax = std::fabs(x);
      const float w = ax < 1.0f ? 1.0f - ax : 0.0f;
      k.weights.push_back(w);
      sum += w;
    }
    for (uint32_t j = 0; j < t.count; ++j) k.weights[t.offset + j] /= sum;
    // Taps of weight 0 add exactly nothing (every sample is finite): drop them at both ends.
    while (t.count > 1 && k.weights[t.offset + t.count - 1] == 0.0f) --t.count;
    while (t.count > 1 && k.weights[t.offset] == 0.0f) ++t.offset, ++t.first, --t.count;
  }
  return k;
}

inline uint8_t to_u8(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  // Round half away from zero. v is non-negative, so truncation is the floor and v - floor(v) is
  // exact (v + 0.5f would round up values just below one half).
  const int i = static_cast<int>(v);
  return static_cast<uint8_t>(i + (v - static_cast<float>(i) >= 0.5f ? 1 : 0));
}

// The column pass of one output row: acc[x] = sum over taps of src_row[x] * w, in tap order.
// (0 + a * w == a * w exactly for these finite, non-negative samples, so the first tap stores.)
__attribute__((target_clones("avx2", "default"))) void column_pass(const uint8_t* src, size_t stride, const Taps& t, const float* w, float* __restrict acc) {
  {
    const uint8_t* __restrict s = src + t.first * stride;
    const float w0 = w[0];
    for (size_t x = 0; x < stride; ++x) acc[x] = static_cast<float>(s[x]) * w0;
  }
  for (uint32_t j = 1; j < t.count; ++j) {
    const uint8_t* __restrict s = src + (t.first + j) * stride;
    const float wj = w[j];
    for (size_t x = 0; x < stride; ++x) acc[x] += static_cast<float>(s[x]) * wj;
  }
}

// The row pass of one output row, rounding to 8 bits.
template <int C>
void row_pass(const float* __restrict acc, const Kernel& hk, uint32_t width, uint8_t* __restrict d) {
  const Taps* taps = hk.taps.data();
  const float* weights = hk.weights.data();
  uint32_t x = 0;
#if defined(__SSE2__)
  if constexpr (C == 3 || C == 4) {
    // All channels of a pixel in one 4-lane register: each lane does exactly the scalar sequence
    // of operations (multiply, then add, in tap order), so the result is the same bit for bit.
    // The line has one float of padding, so the fourth lane of the last RGB pixel reads inside it.
    const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    const __m128i one = _mm_set1_epi32(1);
    // The last RGB pixel is written by the scalar loop below (a 4-byte store would overrun).
    const uint32_t simd_end = C == 4 ? width : (width > 0 ? width - 1 : 0);
    for (; x < simd_end; ++x) {
      const Taps& ht = taps[x];
      const float* hw = weights + ht.offset;
      const float* s = acc + static_cast<size_t>(ht.first) * C;
      __m128 t = _mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(hw[0]));
      for (uint32_t j = 1; j < ht.count; ++j) {
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(s + j * C), _mm_set1_ps(hw[j])));
      }
      t = _mm_min_ps(_mm_max_ps(t, zero), top);
      // Round half away from zero: trunc, plus one when the exact fraction is at least a half.
      const __m128i i = _mm_cvttps_epi32(t);
      const __m128 frac = _mm_sub_ps(t, _mm_cvtepi32_ps(i));
      const __m128i r = _mm_add_epi32(i, _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(frac, half)), one));
      const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
      const uint32_t bytes = static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
      std::memcpy(d + static_cast<size_t>(x) * C, &bytes, 4);  // for RGB the 4th byte is rewritten next
    }
  }
#endif
  for (; x < width; ++x) {
    const Taps& ht = taps[x];
    const float* hw = weights + ht.offset;
    const float* s = acc + static_cast<size_t>(ht.first) * C;
    float t[C];
    for (int ch = 0; ch < C; ++ch) t[ch] = s[ch] * hw[0];
    for (uint32_t j = 1; j < ht.count; ++j) {
      const float wj = hw[j];
      for (int ch = 0; ch < C; ++ch) t[ch] += s[j * C + ch] * wj;
    }
    for (int ch = 0; ch < C; ++ch) d[static_cast<size_t>(x) * C + ch] = to_u8(t[ch]);
  }
}

// Output rows [row_begin, row_end): the column pass of each row into one row of floats, then the
// row pass into the destination.
template <int C>
void resize_rows(const Image8<C>& src, Image8<C>& dst, const Kernel& vk, const Kernel& hk,
                 uint32_t row_begin, uint32_t row_end) {
  const size_t src_stride = static_cast<size_t>(src.width) * C;
  const size_t dst_stride = static_cast<size_t>(dst.width) * C;
  std::vector<float> line(src_stride + 1);  // one float of padding for the 4-lane row pass
  for (uint32_t y = row_begin; y < row_end; ++y) {
    const Taps& vt = vk.taps[y];
    column_pass(src.pixels.data(), src_stride, vt, &vk.weights[vt.offset], line.data());
    row_pass<C>(line.data(), hk, dst.width, &dst.pixels[y * dst_stride]);
  }
}

}  // namespace

std::pair<uint32_t, uint32_t> preview_size(uint32_t width, uint32_t height, uint32_t max_side) {
  const uint32_t longer = std::max(width, height);
  if (longer <= max_side) return {width, height};
  const float s = static_cast<float>(max_side) / static_cast<float>(longer);
  auto side = [s](uint32_t v) {
    const float scaled = s * static_cast<float>(v);
    const auto t = static_cast<uint32_t>(scaled);
    return t == 0 ? 1u : t;
  };
  return {side(width), side(height)};
}

template <int C>
Image8<C> resize_triangle(const Image8<C>& src, uint32_t width, uint32_t height, int threads) {
  Image8<C> dst;
  dst.width = width;
  dst.height = height;
  resize_large(dst.pixels, static_cast<size_t>(width) * height * C);
  if (src.empty() || width == 0 || height == 0) return dst;
  if (src.width == width && src.height == height) {
    dst.pixels = src.pixels;
    return dst;
  }
  const Kernel vk = make_kernel(src.height, height);
  const Kernel hk = make_kernel(src.width, width);
  unsigned n_threads = threads > 0 ? static_cast<unsigned>(threads) : pool_threads();
  // Small images are not worth a thread.
  const uint64_t work = static_cast<uint64_t>(src.width) * height * C;
  if (work < (1u << 18)) n_threads = 1;
  // Bands of rows, a few per thread so that uneven progress evens out.
  const size_t bands = n_threads == 1 ? 1 : std::min<size_t>(height, n_threads * 4);
  parallel_for(bands, n_threads, [&](size_t b) {
    const auto begin = static_cast<uint32_t>(height * b / bands);
    const auto end = static_cast<uint32_t>(height * (b + 1) / bands);
    resize_rows(src, dst, vk, hk, begin, end);
  });
  return dst;
}

template GrayImage resize_triangle(const GrayImage&, uint32_t, uint32_t, int);
template RgbImage resize_triangle(const RgbImage&, uint32_t, uint32_t, int);
template RgbaImage resize_triangle(const RgbaImage&, uint32_t, uint32_t, int);

RgbImage make_preview(const RgbImage& src, uint32_t max_side, int threads) {
  auto [w, h] = preview_size(src.width, src.height, max_side);
  if (w == src.width && h == src.height) return src;
  return resize_triangle(src, w, h, threads);
}

}  // namespace spotra
