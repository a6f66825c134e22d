// mask_to_png: a detection's 288 x 288 soft mask as the Base64 text of an 8-bit grey PNG, the form
// in which masks travel to the page.
//
// Thread safety: pure functions; masks of one result are encoded on several threads at once.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/types.h"

namespace spotra {

// Each value v becomes the byte trunc(clamp(v, 0, 1) * 255), NaN giving 0; the first MASK_LEN
// values form the 288 x 288 image, row by row. Fails when the mask holds fewer than MASK_LEN values.
Result<std::string> mask_to_png(std::span<const float> mask);

// mask_to_png of every detection, encoded in parallel; the results keep the detections' order.
// Fails with the first failure in that order.
Result<std::vector<std::string>> masks_to_png(const std::vector<Detection>& detections);

}  // namespace spotra
