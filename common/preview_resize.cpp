#include "common/preview_resize.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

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
  }
  return k;
}

inline uint8_t to_u8(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<uint8_t>(std::round(v));
}

// Output rows [row_begin, row_end): the column pass of each row into `line` (floats), then the row
// pass into the destination.
template <int C>
void resize_rows(const Image8<C>& src, Image8<C>& dst, const Kernel& vk, const Kernel& hk,
                 uint32_t row_begin, uint32_t row_end) {
  const size_t src_stride = static_cast<size_t>(src.width) * C;
  const size_t dst_stride = static_cast<size_t>(dst.width) * C;
  std::vector<float> line(src_stride);
  float* acc = line.data();
  for (uint32_t y = row_begin; y < row_end; ++y) {
    const Taps& vt = vk.taps[y];
    const float* vw = &vk.weights[vt.offset];
    std::fill(line.begin(), line.end(), 0.0f);
    for (uint32_t j = 0; j < vt.count; ++j) {
      const float w = vw[j];
      const uint8_t* s = &src.pixels[(vt.first + j) * src_stride];
      for (size_t x = 0; x < src_stride; ++x) acc[x] += static_cast<float>(s[x]) * w;
    }
    uint8_t* d = &dst.pixels[y * dst_stride];
    for (uint32_t x = 0; x < dst.width; ++x) {
      const Taps& ht = hk.taps[x];
      const float* hw = &hk.weights[ht.offset];
      const float* s = acc + static_cast<size_t>(ht.first) * C;
      float t[C] = {};
      for (uint32_t j = 0; j < ht.count; ++j) {
        for (int ch = 0; ch < C; ++ch) t[ch] += s[j * C + ch] * hw[j];
      }
      for (int ch = 0; ch < C; ++ch) d[static_cast<size_t>(x) * C + ch] = to_u8(t[ch]);
    }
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
  dst.pixels.assign(static_cast<size_t>(width) * height * C, 0);
  if (src.empty() || width == 0 || height == 0) return dst;
  if (src.width == width && src.height == height) {
    dst.pixels = src.pixels;
    return dst;
  }
  const Kernel vk = make_kernel(src.height, height);
  const Kernel hk = make_kernel(src.width, width);
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
  }
  // Small images are not worth a thread.
  const uint64_t work = static_cast<uint64_t>(src.width) * height * C;
  if (work < (1u << 18)) threads = 1;
  threads = std::min<int>(threads, static_cast<int>(height));
  if (threads <= 1) {
    resize_rows(src, dst, vk, hk, 0, height);
    return dst;
  }
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    const auto begin = static_cast<uint32_t>(static_cast<uint64_t>(height) * t / threads);
    const auto end = static_cast<uint32_t>(static_cast<uint64_t>(height) * (t + 1) / threads);
    pool.emplace_back([&, begin, end] { resize_rows(src, dst, vk, hk, begin, end); });
  }
  for (auto& th : pool) th.join();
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
