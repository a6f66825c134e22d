/*
 * Turns detections' float masks into Base64 PNG text. mask_to_png clamps each value to a byte,
 * fills a MASK_SIDE-square grey image, PNG-encodes it and Base64-encodes the bytes. masks_to_png
 * runs that once per detection on parallel_for workers, each writing only its own slot of a
 * pre-sized results vector. It then gathers the slots in index order.
 */
#include "desktop/worker/mask_png.h"

#include <algorithm>
#include <exception>

#include "common/base64.h"
#include "common/image_codecs.h"
#include "common/thread_pool.h"

namespace spotra {

Result<std::string> mask_to_png(std::span<const float> mask) {
  if (mask.size() < MASK_LEN) {
    return Status::invalid_argument("mask has " + std::to_string(mask.size()) + " values, expected " +
                                    std::to_string(MASK_LEN));
  }
  GrayImage gray;
  gray.width = MASK_SIDE;
  gray.height = MASK_SIDE;
  gray.pixels.resize(MASK_LEN);
  for (size_t i = 0; i < MASK_LEN; ++i) {
    const float v = mask[i];
    // Clamped in float first: NaN and out-of-range values have no defined byte conversion.
    const float c = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
    // The cast truncates, for example 0.5 * 255 = 127.5 gives 127 and 0.999 * 255 = 254.7 gives
    // 254; only 1 or more reaches 255.
    gray.pixels[i] = static_cast<uint8_t>(c * 255.0f);
  }
  auto png = encode_png(gray);
  if (!png.ok()) return png.status();
  return base64_encode(std::span<const uint8_t>(*png));
}

Result<std::vector<std::string>> masks_to_png(const std::vector<Detection>& detections) {
  const size_t n = detections.size();
  // Pre-sized so each worker assigns into an existing slot and the vector is never resized while
  // threads run.
  std::vector<Result<std::string>> results(n, Result<std::string>(std::string()));
  parallel_for(n, 0, [&](size_t i) {
    try {
      results[i] = mask_to_png(detections[i].mask);
    } catch (const std::exception& e) {  // one failed mask fails the call with its text
      results[i] = Status::error(e.what());
    }
  });

  std::vector<std::string> out;
  out.reserve(n);
  for (auto& r : results) {
    // Slots are scanned in detection order, so the failure returned is the lowest-indexed one,
    // whatever finished first.
    if (!r.ok()) return r.status();
    out.push_back(std::move(r).value());
  }
  return out;
}

}  // namespace spotra
