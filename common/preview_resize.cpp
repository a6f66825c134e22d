#include "common/preview_resize.h"

#include "common/large_buffer.h"
#include "common/thread_pool.h"
#include "common/triangle_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace spotra {

namespace {

static_assert(std::endian::native == std::endian::little, "the row pass packs a pixel's bytes little end first");

constexpr size_t BLOCK_FLOATS = size_t{1} << 15;  // column sums per block of output columns (128 KiB)
constexpr size_t TABLE_FLOATS = size_t{1} << 22;  // tables of weights of this size are always kept

// Output row y, columns block.x_begin .. block.x_end - 1: the column pass over the block's source
// span into `line`, then the row pass into the destination.
template <int C>
void resize_block(const Image8<C>& src, Image8<C>& dst, const TriangleTaps& vk, const TriangleTaps& hk,
                  const TriangleBlock& block, uint32_t y, float* line) {
  const size_t src_stride = static_cast<size_t>(src.width) * C;
  const size_t dst_stride = static_cast<size_t>(dst.width) * C;
  const uint32_t x_end = block.x_end;
  const size_t length = static_cast<size_t>(block.src_end - block.src_begin) * C;
  triangle_column_pass_span(
      src.pixels.data() + static_cast<size_t>(vk.first[y]) * src_stride + static_cast<size_t>(block.src_begin) * C,
      src_stride, length, vk, y, line);
  line[length] = 0.0f;  // the padding that the 4-lane row pass reads
  uint8_t* d = &dst.pixels[y * dst_stride];
  triangle_row_pass<C>(line, hk, block.x_begin, x_end, block.src_begin, [d, x_end](uint32_t x, uint32_t bytes) {
    // Four bytes at once, the fourth of an RGB pixel rewritten by the next one; the block's last
    // RGB pixel takes only its own three (the next block may be another thread's).
    if (C == 4 || (C == 3 && x + 1 < x_end)) {
      std::memcpy(d + static_cast<size_t>(x) * C, &bytes, 4);
    } else {
      std::memcpy(d + static_cast<size_t>(x) * C, &bytes, C);
    }
  });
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
  if (src.empty() || width == 0 || height == 0) {
    dst.pixels.assign(static_cast<size_t>(width) * height * C, 0);  // black
    return dst;
  }
  if (src.width == width && src.height == height) {
    dst.pixels = src.pixels;
    return dst;
  }
  resize_large(dst.pixels, static_cast<size_t>(width) * height * C);  // every row is written below
  // Tables of weights up to one byte per source pixel; longer ones are computed where they are used.
  const size_t table = std::max(TABLE_FLOATS, static_cast<size_t>(static_cast<uint64_t>(src.width) * src.height / 4));
  const TriangleTaps vk = triangle_taps(src.height, height, table);
  const TriangleTaps hk = triangle_taps(src.width, width, table);
  const std::vector<TriangleBlock> blocks = triangle_blocks(hk, C, BLOCK_FLOATS);
  const size_t line_floats = triangle_block_floats(blocks, C) + 1;
  unsigned n_threads = threads > 0 ? static_cast<unsigned>(threads) : pool_threads();
  // Small images are not worth a thread.
  const uint64_t work = static_cast<uint64_t>(src.width) * height * C;
  if (work < (1u << 18)) n_threads = 1;
  // Work items are an output row and a block of its columns; each piece takes a run of them, a few
  // pieces per thread so that uneven progress evens out, and keeps one block of floats.
  const size_t items = static_cast<size_t>(height) * blocks.size();
  const size_t pieces = n_threads == 1 ? 1 : std::min<size_t>(items, n_threads * 4);
  parallel_for(pieces, n_threads, [&](size_t p) {
    std::vector<float, DefaultInitAllocator<float>> line(line_floats);
    for (size_t i = items * p / pieces; i < items * (p + 1) / pieces; ++i) {
      resize_block(src, dst, vk, hk, blocks[i % blocks.size()], static_cast<uint32_t>(i / blocks.size()), line.data());
    }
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
