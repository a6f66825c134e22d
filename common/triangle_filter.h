// The triangle (tent) filter shared by the encoder-input resize and the preview resize: the taps
// of one direction, the column pass of one output row into a row of floats, and the row pass of
// that row into bytes.
//
// Per direction from a source length n to a target length m, in 32-bit floats: ratio = n / m,
// scale = max(1, ratio); output o is centred on (o + 0.5) * ratio and weighs source i by
// 1 - |i - (centre - 0.5)| / scale where positive, over floor(centre - scale) ..
// ceil(centre + scale) - 1 cut to the source (at least one tap), normalised by their sum. Every
// output value adds its products in increasing source order, so the passes below give the same
// bits however rows are shared out over threads and whether or not vector registers are used.
// A value becomes a byte as: below 0 (or NaN) gives 0, else the value capped at 255 and rounded
// half away from zero.
//
// Thread safety: pure functions; any number of calls may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace spotra {

// Output o of one direction reads source positions first[o] .. first[o] + count[o] - 1. Taps of
// weight exactly 0 at either end are left out (they add nothing to a sum of non-negative
// products). The weights are kept in a table, weights[offset[o] ..], unless the table could take
// more than the limit given to triangle_taps (it takes about eight bytes per source sample when the
// source is much longer than the target): then only each output's sum is kept and weights_of
// computes the same weights, bit for bit, when they are needed.
struct TriangleTaps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;  // with the table only
  std::vector<float> weights;    // the table, or empty
  std::vector<float> sums;       // without the table: the sum that output o's weights are divided by
  float ratio = 0.0f;
  float scale = 0.0f;
  uint32_t most = 0;  // the largest count

  bool has_table() const { return !offset.empty(); }
  // The count[o] weights of output o: in the table, or written to `buffer` (at least `most`
  // floats; unused with the table) and returned there.
  const float* weights_of(uint32_t o, float* buffer) const {
    return has_table() ? weights.data() + offset[o] : compute_weights(o, buffer);
  }
  const float* compute_weights(uint32_t o, float* buffer) const;
};

// No limit on the table of weights.
inline constexpr size_t TRIANGLE_ANY_TABLE = ~size_t{0};

// The taps for resizing `source_len` samples to `target_len`, with a table of at most
// `max_table` weights (without a table, the outputs are found on the thread pool). Throws
// std::bad_alloc (or std::length_error) when memory runs out.
// REQUIRES: source_len > 0, target_len > 0.
TriangleTaps triangle_taps(uint32_t source_len, uint32_t target_len, size_t max_table = TRIANGLE_ANY_TABLE);

// The column pass of output row `o`: acc[j] = sum over the row's taps k of
// src[(first + k) * stride + j] x weight k, for j < stride. `src` holds rows of `stride` bytes.
void triangle_column_pass(const uint8_t* src, size_t stride, const TriangleTaps& taps, uint32_t o, float* acc);
// The same over rows held apart from the rest of the image: `first_row` is source row first[o],
// followed by the row's other taps, `stride` bytes apart.
void triangle_column_pass_at(const uint8_t* first_row, size_t stride, const TriangleTaps& taps, uint32_t o, float* acc);
// The same over `length` bytes of each row only: acc[j] for j < length from first_row[j],
// first_row[stride + j] and so on (first_row points into source row first[o] where the span starts).
void triangle_column_pass_span(const uint8_t* first_row, size_t stride, size_t length, const TriangleTaps& taps,
                               uint32_t o, float* acc);

// A channel value after the row pass as a byte (see the top of this file).
inline uint8_t triangle_to_byte(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) v = 255.0f;
  // For 0 <= v <= 255 the fraction v - trunc(v) is exact, so comparing it with 0.5 rounds exactly
  // as std::round does (v + 0.5f would round up values just below one half).
  const int t = static_cast<int>(v);
  return static_cast<uint8_t>(t + ((v - static_cast<float>(t)) >= 0.5f ? 1 : 0));
}

#ifdef __SSE2__
// Four lanes to bytes as triangle_to_byte does (max with 0 turns NaN into 0), packed little end
// first (lane 0 in the low byte).
inline uint32_t triangle_pack_bytes(__m128 t) {
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  t = _mm_min_ps(_mm_max_ps(t, zero), top);
  const __m128i i = _mm_cvttps_epi32(t);
  const __m128 frac = _mm_sub_ps(t, _mm_cvtepi32_ps(i));
  const __m128i r = _mm_add_epi32(i, _mm_and_si128(_mm_castps_si128(_mm_cmpge_ps(frac, half)), _mm_set1_epi32(1)));
  const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
  return static_cast<uint32_t>(_mm_cvtsi128_si32(packed));
}
#endif

// A run of output columns whose taps all lie in source columns src_begin .. src_end - 1: the
// column pass of one output row over that span alone is all that the row pass of those columns
// reads, so a very wide row is worked through block by block instead of as a whole row of floats.
struct TriangleBlock {
  uint32_t x_begin = 0;
  uint32_t x_end = 0;
  uint32_t src_begin = 0;
  uint32_t src_end = 0;
};

// Splits the outputs of `taps` into blocks of consecutive columns whose source span, at `channels`
// floats per source column, takes at most `max_floats` floats (a block of one column may take
// more). Throws std::bad_alloc when memory runs out. REQUIRES: taps has at least one output.
std::vector<TriangleBlock> triangle_blocks(const TriangleTaps& taps, size_t channels, size_t max_floats);
// The most floats that the column pass of one block of `blocks` writes, at `channels` per column.
size_t triangle_block_floats(const std::vector<TriangleBlock>& blocks, size_t channels);

// The row pass of output columns x_begin .. x_end - 1 from column-pass results `acc` that start at
// source column `origin` (C interleaved channels per source pixel): calls put(x, bytes) for every
// x in increasing order, with the pixel's C channel bytes packed little end first in `bytes`
// (channel 0 in the low byte). Without a table of weights it keeps `most` floats of its own.
// REQUIRES: C is 1, 3 or 4; the taps of those columns start at or after `origin`; for C = 3, acc
// has one readable float after the last pixel that the taps read (the vector path reads four
// floats per pixel; the fourth lane is never used).
namespace triangle_detail {

// The row pass with the weights of output x at weights_of(x).
template <int C, typename Weights, typename Put>
inline void row_pass(const float* acc, const TriangleTaps& taps, uint32_t x_begin, uint32_t x_end, uint32_t origin,
                     Weights&& weights_of, Put&& put) {
  const uint32_t* first = taps.first.data();
  const uint32_t* count = taps.count.data();
#ifdef __SSE2__
  if constexpr (C == 3 || C == 4) {
    // All channels of a pixel in one 4-lane register: each lane does exactly the scalar sequence
    // of operations (multiply, then add, in tap order).
    for (uint32_t x = x_begin; x < x_end; ++x) {
      const float* s = acc + static_cast<size_t>(first[x] - origin) * C;
      const float* w = weights_of(x);
      const uint32_t n = count[x];
      __m128 t = _mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(w[0]));
      for (uint32_t k = 1; k < n; ++k) t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(s + k * C), _mm_set1_ps(w[k])));
      put(x, triangle_pack_bytes(t));
    }
    return;
  }
#endif
  for (uint32_t x = x_begin; x < x_end; ++x) {
    const float* s = acc + static_cast<size_t>(first[x] - origin) * C;
    const float* w = weights_of(x);
    const uint32_t n = count[x];
    float t[C];
    for (int ch = 0; ch < C; ++ch) t[ch] = s[ch] * w[0];
    for (uint32_t k = 1; k < n; ++k) {
      for (int ch = 0; ch < C; ++ch) t[ch] = t[ch] + s[k * C + ch] * w[k];
    }
    uint32_t bytes = 0;
    for (int ch = 0; ch < C; ++ch) bytes |= static_cast<uint32_t>(triangle_to_byte(t[ch])) << (8 * ch);
    put(x, bytes);
  }
}

}  // namespace triangle_detail

template <int C, typename Put>
inline void triangle_row_pass(const float* acc, const TriangleTaps& taps, uint32_t x_begin, uint32_t x_end,
                              uint32_t origin, Put&& put) {
  static_assert(C == 1 || C == 3 || C == 4);
  if (taps.has_table()) {
    const float* weights = taps.weights.data();
    const uint32_t* offset = taps.offset.data();
    triangle_detail::row_pass<C>(
        acc, taps, x_begin, x_end, origin, [&](uint32_t x) { return weights + offset[x]; }, put);
  } else {
    std::vector<float> computed(taps.most);
    triangle_detail::row_pass<C>(
        acc, taps, x_begin, x_end, origin, [&](uint32_t x) { return taps.compute_weights(x, computed.data()); }, put);
  }
}

// The row pass of a whole row: output columns 0 .. width - 1 from results that start at column 0.
template <int C, typename Put>
inline void triangle_row_pass(const float* acc, const TriangleTaps& taps, uint32_t width, Put&& put) {
  triangle_row_pass<C>(acc, taps, 0, width, 0, std::forward<Put>(put));
}

}  // namespace spotra
