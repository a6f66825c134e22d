// The image encoder's input: an RGB image stretched to INPUT_SIDE x INPUT_SIDE (1008 x 1008) with
// a tent (triangle) filter and laid out as three colour planes of bytes.
//
// The filter, in 32-bit floats: a vertical pass (height to 1008 rows), then a horizontal pass
// (width to 1008 columns) over the unrounded vertical result, then each value to a byte (below 0
// gives 0, else the value capped at 255 rounded half away from zero). Per pass from a source length
// n: ratio = n / 1008, scale = max(1, ratio); output o is centred on (o + 0.5) * ratio and weighs
// source i by 1 - |i - (centre - 0.5)| / scale where positive, over
// floor(centre - scale) .. ceil(centre + scale) - 1 cut to the source, normalised by their sum;
// products are added in increasing i from 0. A 1008 x 1008 image is copied unchanged, an empty one
// gives black.
//
// The work and the memory follow the pixel count: bands of output rows run on several threads, each
// holding the column sums of one block of output columns at a time, and very wide, short images
// take the two passes the other way round (engine/input_resize_passes.h says when and what that
// changes), so that a tiny strip a hundred million pixels wide costs no more than its pixels.
//
// Thread safety: pure functions; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/image.h"
#include "engine/engine_error.h"

namespace spotra {

// Bytes of the planar encoder input: 3 x 1008 x 1008.
inline constexpr size_t INPUT_PLANE = size_t{1008} * 1008;
inline constexpr size_t INPUT_BYTES = 3 * INPUT_PLANE;

// Resizes `image` to 1008 x 1008 and returns the planes: red at bytes 0 .., green from
// INPUT_PLANE, blue from 2 x INPUT_PLANE, each 1008 rows of 1008 values from the top-left.
// Fails with an EngineError when image.pixels does not hold width x height x 3 bytes or when memory
// runs out.
EngineResult<std::vector<uint8_t>> resize_to_input_planes(const RgbImage& image);

// The same into `planes`, a buffer of INPUT_BYTES that the caller keeps across calls: every byte
// is written. Returns the error, or nothing on success.
std::optional<EngineError> write_input_planes(const RgbImage& image, std::span<uint8_t> planes);

}  // namespace spotra
