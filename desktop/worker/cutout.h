// Cut-outs of found instances, as export, copy and batch runs make them: build_cutout combines the
// chosen instances' masks into one transparent RGBA image; cutout_stem and numbered_png_name name
// the "{stem}_{n}.png" files of separate exports and batch runs.
//
// Thread safety: pure functions; they only read their arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/image.h"
#include "common/result.h"
#include "engine/types.h"

namespace spotra {

// The cut-out of the instances `indices` (positions in `detections`) of `image`: each mask
// upsampled to the image's size and folded in by the per-pixel maximum (a value that is not a
// number leaves the pixel as it was), then make_cutout with, when `crop` is true, the union of the
// instances' pixel boxes (padded and cut at the borders as make_cutout does). The order of the
// indices and repeated indices do not change the result. Only the cut-out's region is upsampled.
// Failures: "nothing selected" (no index), "instance {} out of range" (the first index, in the
// given order, not below the number of detections; nothing is built), or an allocation failure.
// REQUIRES: every detection mask holds MASK_LEN values.
Result<RgbaImage> build_cutout(const RgbImage& image, std::span<const Detection> detections,
                               std::span<const uint64_t> indices, bool crop);

// The stem of a numbered cut-out file: the file stem of `path` (its file name without the last
// extension) when it has one and it is valid UTF-8, else `fallback`.
std::string cutout_stem(const std::filesystem::path& path, std::string_view fallback);

// "{stem}_{n}.png".
std::string numbered_png_name(std::string_view stem, uint64_t n);

}  // namespace spotra
