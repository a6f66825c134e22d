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

// Output rows [row_begin, row_end): the column pass of each row into one row of floats, then the
// row pass into the destination.
template <int C>
void resize_rows(const Image8<C>& src, Image8<C>& dst, const TriangleTaps& vk, const TriangleTaps& hk,
                 uint32_t row_begin, uint32_t row_end) {
  const size_t src_stride = static_cast<size_t>(src.width) * C;
  const size_t dst_stride = static_cast<size_t>(dst.width) * C;
  const uint32_t width = dst.width;
  std::vector<float> line(src_stride + 1);  // one float of padding for the 4-lane row pass
  for (uint32_t y = row_begin; y < row_end; ++y) {
    triangle_column_pass(src.pixels.data(), src_stride, vk, y, line.data());
    uint8_t* d = &dst.pixels[y * dst_stride];
    triangle_row_pass<C>(line.data(), hk, width, [d, width](uint32_t x, uint32_t bytes) {
      // Four bytes at once, the fourth of an RGB pixel rewritten by the next one; the last RGB
      // pixel takes only its own three.
      if (C == 4 || (C == 3 && x + 1 < width)) {
        std::memcpy(d + static_cast<size_t>(x) * C, &bytes, 4);
      } else {
        std::memcpy(d + static_cast<size_t>(x) * C, &bytes, C);
      }
    });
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
  if (src.empty() || width == 0 || height == 0) {
    dst.pixels.assign(static_cast<size_t>(width) * height * C, 0);  // black
    return dst;
  }
  if (src.width == width && src.height == height) {
    dst.pixels = src.pixels;
    return dst;
  }
  resize_large(dst.pixels, static_cast<size_t>(width) * height * C);  // every row is written below
  const TriangleTaps vk = triangle_taps(src.height, height);
  const TriangleTaps hk = triangle_taps(src.width, width);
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
