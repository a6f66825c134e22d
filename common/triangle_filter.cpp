// The triangle filter's taps and column pass. The column pass walks the row of floats in blocks
// that stay in the first-level cache, adding one source row's products per sweep, so every value
// still sums its taps in increasing order.
#include "common/triangle_filter.h"

#include "common/thread_pool.h"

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

namespace {

// Output o's span before the zero taps are left out, and its unnormalised weights, as the top of
// triangle_filter.h describes them.
struct TentSpan {
  float centre;
  int64_t left;
  int64_t right;
};

TentSpan tent_span(uint32_t o, int64_t n, float ratio, float scale) {
  const float centre = (static_cast<float>(o) + 0.5f) * ratio;
  const int64_t left = std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre - scale)), 0, n - 1);
  int64_t right = static_cast<int64_t>(std::ceil(centre + scale));
  right = right <= left ? left + 1 : std::min(right, n);
  return {centre, left, right};
}

inline float tent_weight(int64_t i, float centre, float scale) {
  const float x = (static_cast<float>(i) - (centre - 0.5f)) / scale;
  return std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f;
}

}  // namespace

TriangleTaps triangle_taps(uint32_t source_len, uint32_t target_len, size_t max_table) {
  TriangleTaps taps;
  taps.first.resize(target_len);
  taps.count.resize(target_len);
  const int64_t n = source_len;
  taps.ratio = static_cast<float>(source_len) / static_cast<float>(target_len);
  taps.scale = std::max(1.0f, taps.ratio);
  // Each output spans at most 2 x scale + 2 source samples.
  const bool table = static_cast<double>(target_len) * (2.0 * taps.scale + 3.0) <= static_cast<double>(max_table);
  if (!table) {
    // Only each output's sum and ends are kept; the outputs do not depend on each other, and each
    // spans 2 x scale source samples, so they are found on several threads.
    taps.sums.resize(target_len);
    parallel_for(target_len, 0, [&](size_t index) {
      const auto o = static_cast<uint32_t>(index);
      const TentSpan span = tent_span(o, n, taps.ratio, taps.scale);
      float sum = 0.0f;
      for (int64_t i = span.left; i < span.right; ++i) sum = sum + tent_weight(i, span.centre, taps.scale);
      // The same ends as the table's: zero taps (after the division by the sum) left out.
      auto zero = [&](size_t k) {
        return tent_weight(span.left + static_cast<int64_t>(k), span.centre, taps.scale) / sum == 0.0f;
      };
      size_t lo = 0, hi = static_cast<size_t>(span.right - span.left);
      while (hi - lo > 1 && zero(lo)) ++lo;
      while (hi - lo > 1 && zero(hi - 1)) --hi;
      taps.sums[o] = sum;
      taps.first[o] = static_cast<uint32_t>(span.left + static_cast<int64_t>(lo));
      taps.count[o] = static_cast<uint32_t>(hi - lo);
    });
    taps.most = *std::max_element(taps.count.begin(), taps.count.end());
    return taps;
  }
  taps.offset.resize(target_len);
  std::vector<float> w;
  for (uint32_t o = 0; o < target_len; ++o) {
    const TentSpan span = tent_span(o, n, taps.ratio, taps.scale);
    float sum = 0.0f;
    w.clear();
    for (int64_t i = span.left; i < span.right; ++i) {
      const float weight = tent_weight(i, span.centre, taps.scale);
      w.push_back(weight);
      sum = sum + weight;
    }
    for (float& v : w) v = v / sum;
    // Leave out zero taps at both ends (a NaN weight, from a zero sum, is kept).
    size_t lo = 0, hi = w.size();
    while (hi - lo > 1 && w[lo] == 0.0f) ++lo;
    while (hi - lo > 1 && w[hi - 1] == 0.0f) --hi;
    taps.offset[o] = static_cast<uint32_t>(taps.weights.size());
    taps.weights.insert(taps.weights.end(), w.begin() + static_cast<std::ptrdiff_t>(lo),
                        w.begin() + static_cast<std::ptrdiff_t>(hi));
    taps.first[o] = static_cast<uint32_t>(span.left + static_cast<int64_t>(lo));
    taps.count[o] = static_cast<uint32_t>(hi - lo);
    taps.most = std::max(taps.most, taps.count[o]);
  }
  return taps;
}

const float* TriangleTaps::compute_weights(uint32_t o, float* buffer) const {
  const float centre = (static_cast<float>(o) + 0.5f) * ratio;
  const float sum = sums[o];
  for (uint32_t k = 0; k < count[o]; ++k) buffer[k] = tent_weight(int64_t{first[o]} + k, centre, scale) / sum;
  return buffer;
}

void triangle_column_pass(const uint8_t* src, size_t stride, const TriangleTaps& taps, uint32_t o, float* acc) {
  triangle_column_pass_at(src + static_cast<size_t>(taps.first[o]) * stride, stride, taps, o, acc);
}

void triangle_column_pass_at(const uint8_t* first_row, size_t stride, const TriangleTaps& taps, uint32_t o,
                             float* acc) {
  triangle_column_pass_span(first_row, stride, stride, taps, o, acc);
}

void triangle_column_pass_span(const uint8_t* first_row, size_t stride, size_t length, const TriangleTaps& taps,
                               uint32_t o, float* acc) {
  const uint32_t count = taps.count[o];
  std::vector<float> computed(taps.has_table() ? 0 : count);
  const float* w = taps.weights_of(o, computed.data());
  const uint8_t* base = first_row;
  for (size_t j0 = 0; j0 < length; j0 += COLUMN_BLOCK) {
    const size_t n = std::min(length - j0, COLUMN_BLOCK);
    for (uint32_t k = 0; k < count; ++k) accumulate(base + k * stride + j0, w[k], acc + j0, n, k == 0);
  }
}

std::vector<TriangleBlock> triangle_blocks(const TriangleTaps& taps, size_t channels, size_t max_floats) {
  std::vector<TriangleBlock> blocks;
  const auto outputs = static_cast<uint32_t>(taps.first.size());
  // Both ends of the taps never decrease from one output to the next.
  for (uint32_t x = 0; x < outputs;) {
    TriangleBlock block{x, x + 1, taps.first[x], taps.first[x] + taps.count[x]};
    while (block.x_end < outputs) {
      const uint32_t end = taps.first[block.x_end] + taps.count[block.x_end];
      if (taps.first[block.x_end] < block.src_begin) break;
      if (static_cast<size_t>(end - block.src_begin) * channels > max_floats) break;
      block.src_end = std::max(block.src_end, end);
      ++block.x_end;
    }
    blocks.push_back(block);
    x = block.x_end;
  }
  return blocks;
}

size_t triangle_block_floats(const std::vector<TriangleBlock>& blocks, size_t channels) {
  size_t most = 0;
  for (const TriangleBlock& b : blocks) most = std::max(most, static_cast<size_t>(b.src_end - b.src_begin) * channels);
  return most;
}

}  // namespace spotra
