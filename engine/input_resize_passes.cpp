// The encoder-input resize passes. Work is shared out over the pool in chunks of consecutive work
// items (an output row and a block of its columns, a run of output columns over the source rows,
// or an output row); each chunk keeps its own column sums, so no value depends on how the work was
// shared out.
#include "engine/input_resize_passes.h"

#include <algorithm>
#include <cstring>

#include "common/image.h"
#include "common/thread_pool.h"

namespace spotra {
namespace {

constexpr size_t PLANE = size_t{INPUT_SIDE} * INPUT_SIDE;
constexpr size_t BLOCK_FLOATS = size_t{1} << 15;  // column sums per block of the down-first pass (128 KiB)
constexpr uint32_t ACROSS_CHUNKS = 63;            // runs of output columns, across first (16 columns each)
constexpr size_t TABLE_FLOATS = size_t{1} << 22;  // tables of weights of this size are always kept
constexpr uint64_t ACROSS_RATIO = 8;              // across first only when down first costs this much more

uint64_t tap_total(const TriangleTaps& taps) {
  uint64_t total = 0;
  for (uint32_t c : taps.count) total += c;
  return total;
}

// Calls fn(item, scratch) for items 0 .. n - 1 in chunks of consecutive items (at least
// `min_chunk`, a few per thread), each chunk on one thread with `scratch` floats of its own.
template <typename Fn>
void for_items(size_t n, size_t min_chunk, size_t scratch, Fn&& fn) {
  if (n == 0) return;
  parallel_chunks(n, min_chunk, [&](size_t begin, size_t end) {
    std::vector<float, DefaultInitAllocator<float>> own(scratch);
    for (size_t i = begin; i < end; ++i) fn(i, own.data());
  });
}

void put_pixel(uint8_t* planes, size_t at, uint32_t bytes) {
  planes[at] = static_cast<uint8_t>(bytes);
  planes[PLANE + at] = static_cast<uint8_t>(bytes >> 8);
  planes[2 * PLANE + at] = static_cast<uint8_t>(bytes >> 16);
}

// Output column x's column sums of source rows 0 .. n_rows - 1 (row r at rows + r x stride, 3
// bytes per pixel) into sums + r x ACROSS_ROW_FLOATS + x x 4, with x's weights `w`. Each lane: the
// first product, then each further product added, in tap order.
void sum_column(const TriangleTaps& taps, uint32_t x, const float* w, const uint8_t* rows, size_t stride,
                uint32_t n_rows, uint32_t width, float* sums) {
  const uint32_t n = taps.count[x];
  for (uint32_t r = 0; r < n_rows; ++r) {
    const uint8_t* s = rows + r * stride + static_cast<size_t>(taps.first[x]) * 3;
    float* o = sums + r * ACROSS_ROW_FLOATS + static_cast<size_t>(x) * 4;
#ifdef __SSE2__
    // Four bytes per pixel are read: not for the row's last pixel, whose fourth byte lies past it.
    if (taps.first[x] + n < width) {
      const __m128i zero = _mm_setzero_si128();
      auto load = [&](const uint8_t* p) {
        int32_t v;
        std::memcpy(&v, p, 4);
        return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
      };
      __m128 t = _mm_mul_ps(load(s), _mm_set1_ps(w[0]));
      for (uint32_t k = 1; k < n; ++k) t = _mm_add_ps(t, _mm_mul_ps(load(s + k * 3), _mm_set1_ps(w[k])));
      _mm_storeu_ps(o, t);
      continue;
    }
#else
    (void)width;
#endif
    for (int c = 0; c < 3; ++c) {
      float t = static_cast<float>(s[c]) * w[0];
      for (uint32_t k = 1; k < n; ++k) t = t + static_cast<float>(s[k * 3 + c]) * w[k];
      o[c] = t;
    }
    o[3] = 0.0f;
  }
}

}  // namespace

InputResizePlan plan_input_resize(uint32_t width, uint32_t height) {
  InputResizePlan plan;
  plan.width = width;
  plan.height = height;
  try {
    // Tables of weights up to one byte per pixel; longer ones are computed where they are used.
    const size_t table = std::max(TABLE_FLOATS, static_cast<size_t>(uint64_t{width} * height / 4));
    plan.vertical = triangle_taps(height, INPUT_SIDE, table);
    plan.horizontal = triangle_taps(width, INPUT_SIDE, table);
    const uint64_t down_taps = tap_total(plan.vertical), across_taps = tap_total(plan.horizontal);
    const uint64_t down_work = down_taps * width + uint64_t{INPUT_SIDE} * across_taps;
    const uint64_t across_work = uint64_t{height} * across_taps + uint64_t{INPUT_SIDE} * down_taps;
    plan.across_first = height < INPUT_SIDE && down_work > ACROSS_MIN_WORK && down_work > ACROSS_RATIO * across_work;
    if (!plan.across_first) {
      plan.blocks = triangle_blocks(plan.horizontal, 3, BLOCK_FLOATS);
      plan.block_floats = triangle_block_floats(plan.blocks, 3) + 1;  // + 1: see triangle_row_pass
    }
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  return plan;
}

void write_down_first(const InputResizePlan& plan, const uint8_t* rows, uint32_t base, size_t stride, uint32_t begin,
                      uint32_t end, uint8_t* planes) {
  const size_t n_blocks = plan.blocks.size();
  for_items(size_t{end - begin} * n_blocks, 8, plan.block_floats, [&](size_t item, float* sums) {
    const auto o = static_cast<uint32_t>(begin + item / n_blocks);
    const TriangleBlock& block = plan.blocks[item % n_blocks];
    const uint8_t* first_row = rows + (plan.vertical.first[o] - base) * stride + size_t{block.src_begin} * 3;
    const size_t length = size_t{block.src_end - block.src_begin} * 3;
    triangle_column_pass_span(first_row, stride, length, plan.vertical, o, sums);
    sums[length] = 0.0f;
    const size_t row_at = size_t{o} * INPUT_SIDE;
    triangle_row_pass<3>(sums, plan.horizontal, block.x_begin, block.x_end, block.src_begin,
                         [&](uint32_t x, uint32_t bytes) { put_pixel(planes, row_at + x, bytes); });
  });
}

void sum_across(const InputResizePlan& plan, const uint8_t* rows, size_t stride, uint32_t begin, uint32_t end,
                float* sums) {
  const TriangleTaps& taps = plan.horizontal;
  // Items are runs of output columns over all the rows, so each column's weights are found once.
  const size_t scratch = taps.has_table() ? 0 : taps.most;
  for_items(ACROSS_CHUNKS, 1, scratch, [&](size_t chunk, float* computed) {
    for (auto x = static_cast<uint32_t>(INPUT_SIDE * chunk / ACROSS_CHUNKS);
         x < INPUT_SIDE * (chunk + 1) / ACROSS_CHUNKS; ++x) {
      sum_column(taps, x, taps.weights_of(x, computed), rows, stride, end - begin, plan.width,
                 sums + size_t{begin} * ACROSS_ROW_FLOATS);
    }
  });
}

void write_across_first(const InputResizePlan& plan, const float* sums, uint8_t* planes) {
  const TriangleTaps& taps = plan.vertical;
  for_items(INPUT_SIDE, 8, taps.has_table() ? 0 : taps.most, [&](size_t item, float* computed) {
    const auto o = static_cast<uint32_t>(item);
    const float* rows = sums + size_t{taps.first[o]} * ACROSS_ROW_FLOATS;
    const float* w = taps.weights_of(o, computed);
    const uint32_t n = taps.count[o];
    const size_t row_at = size_t{o} * INPUT_SIDE;
    for (size_t x = 0; x < INPUT_SIDE; ++x) {
      const float* s = rows + x * 4;
#ifdef __SSE2__
      __m128 t = _mm_mul_ps(_mm_loadu_ps(s), _mm_set1_ps(w[0]));
      for (uint32_t k = 1; k < n; ++k) {
        t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(s + k * ACROSS_ROW_FLOATS), _mm_set1_ps(w[k])));
      }
      put_pixel(planes, row_at + x, triangle_pack_bytes(t));
#else
      uint32_t bytes = 0;
      for (int c = 0; c < 3; ++c) {
        float t = s[c] * w[0];
        for (uint32_t k = 1; k < n; ++k) t = t + s[k * ACROSS_ROW_FLOATS + c] * w[k];
        bytes |= static_cast<uint32_t>(triangle_to_byte(t)) << (8 * c);
      }
      put_pixel(planes, row_at + x, bytes);
#endif
    }
  });
}

}  // namespace spotra
