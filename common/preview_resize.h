// The triangle-filter resize used for previews, and the preview size rule.
//
// resize_triangle is separable: first along the columns into 32-bit float samples, then along the
// rows with rounding to the nearest 8-bit value (halves away from zero). Each output sample is the
// normalised weighted sum of the source samples whose distance from the output pixel's centre
// mapped back to the source ((i + 0.5) * ratio - 0.5) is below max(1, ratio), with weight
// 1 - |distance| / max(1, ratio); ratio = source size / target size along that direction. All
// arithmetic is 32-bit float in a fixed order, so the result is the same for any thread count.
// Output rows, and blocks of output columns of very wide rows, are shared out over threads; each
// thread keeps the floats of one block (at most 128 KiB unless one output pixel alone reads more),
// never a whole row of a very wide image.
//
// Thread safety: pure functions; safe to call from several threads. They allocate the result (and
// a block of floats per thread); when memory runs out they throw std::bad_alloc, nothing else.
#pragma once

#include <cstdint>
#include <utility>

#include "common/image.h"

namespace spotra {

// Longest side of a preview image.
inline constexpr uint32_t PREVIEW_MAX_SIDE = 2400;

// Size of the preview of a width x height image: unchanged when the longer side L is at most
// max_side; else s = max_side / L (32-bit float) and each side is trunc(s * side) in 32-bit float,
// raised to 1 when 0 (4321 x 1000 gives 2399 x 555; 1 x 5000 gives 1 x 2400).
std::pair<uint32_t, uint32_t> preview_size(uint32_t width, uint32_t height, uint32_t max_side = PREVIEW_MAX_SIDE);

// Resizes to width x height with the triangle filter. `threads` 0 picks the machine's core count
// (at most 16); 1 runs on the calling thread. A same-size resize is a copy; an empty source gives
// an image of zeros. REQUIRES: width > 0 and height > 0.
template <int C>
Image8<C> resize_triangle(const Image8<C>& src, uint32_t width, uint32_t height, int threads = 0);

// The image resized to preview_size (a copy when it already fits).
RgbImage make_preview(const RgbImage& src, uint32_t max_side = PREVIEW_MAX_SIDE, int threads = 0);

extern template GrayImage resize_triangle(const GrayImage&, uint32_t, uint32_t, int);
extern template RgbImage resize_triangle(const RgbImage&, uint32_t, uint32_t, int);
extern template RgbaImage resize_triangle(const RgbaImage&, uint32_t, uint32_t, int);

}  // namespace spotra
