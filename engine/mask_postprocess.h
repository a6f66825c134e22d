// Mask post-processing: turns a detection into image-sized results. `upsample_mask` scales a
// 288 x 288 mask to the image's size (bilinear, half-pixel centres, soft values), `make_cutout`
// builds a transparent RGBA cut-out from an image and its full-size mask, and `box_to_pixels`
// turns a normalised box into a pixel box. No engine or model is needed.
//
// Thread safety: pure functions; they only read their arguments and may run on any thread at once.
// `upsample_mask` and `make_cutout` may use a few worker threads internally for large images.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/image.h"
#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra {

// Scales a 288 x 288 mask to width x height values (row-major, value i belongs to pixel
// (i mod width, i div width)) by bilinear interpolation with half-pixel centres, in 32-bit floats.
// The values stay soft: no threshold, no clamping. Empty when width or height is 0.
// REQUIRES: mask.size() == MASK_LEN; otherwise fails with an EngineError (checked in every build).
// Also fails with an EngineError when the result cannot be allocated.
EngineResult<std::vector<float>> upsample_mask(std::span<const float> mask, uint32_t width, uint32_t height);

// As upsample_mask, but writes the width x height values into `out` (e.g. a buffer reused between
// calls) and returns the part of `out` written.
// REQUIRES: mask.size() == MASK_LEN and out.size() >= width x height (EngineError otherwise).
EngineResult<std::span<float>> upsample_mask_into(std::span<const float> mask, uint32_t width, uint32_t height,
                                                  std::span<float> out);

// The region of a cut-out: the crop box padded by CROP_PADDING on each side and cut at the image's
// borders, or the whole image without crop. Width and height are at least 1.
struct CutoutRegion {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t width = 1;
  uint32_t height = 1;
};
CutoutRegion cutout_region(uint32_t image_width, uint32_t image_height, std::optional<PixelBox> crop);

// Upsamples only `region` of the full-size mask that upsample_mask(mask, width, height) would give:
// region.width x region.height values, identical to those of the full result. Parts of the region
// outside the image are 0. Lets a cropped cut-out skip the rest of the image.
// REQUIRES: mask.size() == MASK_LEN (EngineError otherwise).
EngineResult<std::vector<float>> upsample_mask_region(std::span<const float> mask, uint32_t width, uint32_t height,
                                                      const CutoutRegion& region);

// Builds an RGBA cut-out of `image` (straight alpha), over the whole image or, with `crop`, over the
// crop box padded by CROP_PADDING pixels on each side and cut at the borders (at least 1 x 1).
// Colours are the image's; alpha is the mask value clamped to 0..1, times 255, truncated (NaN: 0).
// Pixels of the region outside the image are transparent black. The caller owns the result.
// REQUIRES: mask.size() == image width x height and image.pixels holds width x height x 3 bytes;
// otherwise fails with an EngineError. Also fails with an EngineError when allocation fails.
EngineResult<RgbaImage> make_cutout(const RgbImage& image, std::span<const float> mask, std::optional<PixelBox> crop);

// As make_cutout, but takes the 288 x 288 detection mask and upsamples only the cut-out's region,
// row by row, without a full-size mask in memory (much faster for a crop): the pixels are identical
// to those of make_cutout(image, upsample_mask(mask288, image.width, image.height).value(), crop).
// REQUIRES: mask288.size() == MASK_LEN (EngineError otherwise).
EngineResult<RgbaImage> make_cutout_from_mask(const RgbImage& image, std::span<const float> mask288,
                                              std::optional<PixelBox> crop);

// As make_cutout_from_mask, into `out`, whose storage is reused when it is large enough (a caller
// that keeps one cut-out buffer from one cut-out to the next neither allocates nor zeroes it again).
// Returns the error, or nothing on success (after an error the contents of `out` are unspecified).
std::optional<EngineError> make_cutout_from_mask_into(const RgbImage& image, std::span<const float> mask288,
                                                      std::optional<PixelBox> crop, RgbaImage& out);

// Converts a normalised box [x0, y0, x1, y1] to pixels: each edge times the width or height taken
// as a 32-bit float (one float product), rounded half away from zero, clamped to 0..that float
// (NaN gives 0) and converted with saturation. Above 2^24 the bound is the dimension's float value
// (16,777,219 becomes 16,777,220). The edges are not reordered: x1 < x0 gives right < left.
PixelBox box_to_pixels(const std::array<float, 4>& box, uint32_t width, uint32_t height);

}  // namespace spotra
