// The triangle filter's taps and column pass. The column pass walks the row of floats in blocks
// that stay in the first-level cache, adding one source row's products per sweep, so every value
// still sums its taps in increasing order.
#include "common/triangle_filter.h"

#include <algorithm>
#include <cmath>

namespace spotra {
namespace {

constexpr size_t COLUMN_BLOCK = 2048;  // floats of the row per sweep (8 KiB)

// acc[j] = src[j] x w (first) or acc[j] + src[j] x w for j < n. Built for AVX2 as well as the
// baseline where the platform can pick at load time; the values are the same either way (no fused
// multiply-add).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
__attribute__((target_clones("avx2", "default")))
#endif
void accumulate(const uint8_t* __restrict src, float w, float* __restrict acc, size_t n, bool first) {
  if (first) {
    for (size_t j = 0; j < n; ++j) acc[j] = static_cast<float>(src[j]) * w;
  } else {
    for (size_t j = 0; j < n; ++j) acc[j] = acc[j] + static_cast<float>(src[j]) * w;
  }
}

}  // namespace

TriangleTaps triangle_taps(uint32_t source_len, uint32_t target_len) {
  TriangleTaps taps;
  taps.first.resize(target_len);
  taps.count.resize(target_len);
  taps.offset.resize(target_len);
  const int64_t n = source_len;
  const float ratio = static_cast<float>(source_len) / static_cast<float>(target_len);
  const float scale = std::max(1.0f, ratio);
  std::vector<float> w;
  for (uint32_t o = 0; o < target_len; ++o) {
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
}

void triangle_column_pass(const uint8_t* src, size_t stride, const TriangleTaps& taps, uint32_t o, float* acc) {
  triangle_column_pass_at(src + static_cast<size_t>(taps.first[o]) * stride, stride, taps, o, acc);
}

void triangle_column_pass_at(const uint8_t* first_row, size_t stride, const TriangleTaps& taps, uint32_t o,
                             float* acc) {
  const uint32_t count = taps.count[o];
  const float* w = taps.weights.data() + taps.offset[o];
  const uint8_t* base = first_row;
  for (size_t j0 = 0; j0 < stride; j0 += COLUMN_BLOCK) {
    const size_t n = std::min(stride - j0, COLUMN_BLOCK);
    for (uint32_t k = 0; k < count; ++k) accumulate(base + k * stride + j0, w[k], acc + j0, n, k == 0);
  }
}

}  // namespace spotra
