// For tests and benchmarks only: the straightforward, single-threaded form of the encoder's
// 1008 x 1008 tent-filter resize, written step by step as the algorithm reads (a width x 1008
// intermediate of four float channels, vertical pass first), to check and time the fast version
// against. Shares no code with engine/image_resize.cpp.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "common/image.h"

namespace spotra::testing {

// A picture of random bytes, the same for the same seed.
inline RgbImage random_image(uint32_t width, uint32_t height, uint32_t seed) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  std::mt19937 rng(seed);
  for (uint8_t& b : image.pixels) b = static_cast<uint8_t>(rng());
  return image;
}

struct ReferenceWeights {
  int64_t left = 0;
  std::vector<float> w;
};

inline std::vector<ReferenceWeights> reference_weights(uint32_t n_in) {
  const uint32_t out_len = 1008;
  const float ratio = static_cast<float>(n_in) / static_cast<float>(out_len);
  const float scale = std::max(1.0f, ratio);
  std::vector<ReferenceWeights> all(out_len);
  for (uint32_t o = 0; o < out_len; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - scale));
    left = std::min<int64_t>(std::max<int64_t>(left, 0), static_cast<int64_t>(n_in) - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + scale));
    if (right <= left) {
      right = left + 1;
    } else {
      right = std::min<int64_t>(right, n_in);
    }
    float sum = 0.0f;
    std::vector<float> w;
    for (int64_t i = left; i < right; ++i) {
      const float x = (static_cast<float>(i) - (centre - 0.5f)) / scale;
      const float weight = std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f;
      w.push_back(weight);
      sum += weight;
    }
    for (float& v : w) v /= sum;
    all[o] = {left, std::move(w)};
  }
  return all;
}

// 1008 x 1008 RGB, interleaved.
inline RgbImage reference_resize(const RgbImage& image) {
  RgbImage out;
  out.width = 1008;
  out.height = 1008;
  out.pixels.assign(1008u * 1008u * 3u, 0);
  if (image.width == 0 || image.height == 0) return out;
  if (image.width == 1008 && image.height == 1008) return image;
  const size_t w = image.width;
  // Vertical: width x 1008 pixels of four floats (the fourth is 255).
  std::vector<float> mid(w * 1008 * 4);
  const std::vector<ReferenceWeights> vw = reference_weights(image.height);
  for (uint32_t o = 0; o < 1008; ++o) {
    for (size_t x = 0; x < w; ++x) {
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < vw[o].w.size(); ++k) {
        const size_t i = static_cast<size_t>(vw[o].left) + k;
        const uint8_t* px = &image.pixels[(i * w + x) * 3];
        const float src[4] = {static_cast<float>(px[0]), static_cast<float>(px[1]), static_cast<float>(px[2]), 255.0f};
        for (int c = 0; c < 4; ++c) acc[c] += src[c] * vw[o].w[k];
      }
      for (int c = 0; c < 4; ++c) mid[(static_cast<size_t>(o) * w + x) * 4 + c] = acc[c];
    }
  }
  // Horizontal: 1008 x 1008, then to bytes.
  const std::vector<ReferenceWeights> hw = reference_weights(image.width);
  for (uint32_t y = 0; y < 1008; ++y) {
    for (uint32_t o = 0; o < 1008; ++o) {
      float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (size_t k = 0; k < hw[o].w.size(); ++k) {
        const size_t i = static_cast<size_t>(hw[o].left) + k;
        for (int c = 0; c < 4; ++c) acc[c] += mid[(static_cast<size_t>(y) * w + i) * 4 + c] * hw[o].w[k];
      }
      for (int c = 0; c < 3; ++c) {
        const float v = acc[c];
        out.pixels[(static_cast<size_t>(y) * 1008 + o) * 3 + c] =
            v < 0.0f ? 0 : static_cast<uint8_t>(std::round(std::min(v, 255.0f)));
      }
    }
  }
  return out;
}

// The planar encoder input of reference_resize.
inline std::vector<uint8_t> reference_planes(const RgbImage& image) {
  const RgbImage rgb = reference_resize(image);
  const size_t plane = 1008u * 1008u;
  std::vector<uint8_t> out(3 * plane);
  for (size_t p = 0; p < plane; ++p)
    for (int c = 0; c < 3; ++c) out[c * plane + p] = rgb.pixels[p * 3 + c];
  return out;
}

// The image turned on its side: row y, column x becomes row x, column y.
inline RgbImage transposed(const RgbImage& image) {
  RgbImage out{image.height, image.width, PixelVector(image.pixels.size())};
  for (size_t y = 0; y < image.height; ++y)
    for (size_t x = 0; x < image.width; ++x)
      for (int c = 0; c < 3; ++c)
        out.pixels[(x * image.height + y) * 3 + c] = image.pixels[(y * image.width + x) * 3 + c];
  return out;
}

// The planar input of the same two passes taken the other way round (horizontal first): the image
// turned on its side, resized by reference_resize, and turned back.
inline std::vector<uint8_t> reference_planes_across_first(const RgbImage& image) {
  return reference_planes(transposed(reference_resize(transposed(image))));
}

}  // namespace spotra::testing
