#include "desktop/worker/point_rule.h"

namespace spotra {

size_t point_cell(float v) {
  const float scaled = v * static_cast<float>(MASK_SIDE);
  // Clamped in float first: converting NaN or a huge value to an integer is undefined.
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= static_cast<float>(MASK_SIDE - 1)) return MASK_SIDE - 1;
  return static_cast<size_t>(scaled);
}

std::optional<size_t> pick_point_detection(const std::vector<Detection>& detections, float x, float y) {
  const size_t cell = point_cell(y) * MASK_SIDE + point_cell(x);
  for (size_t i = 0; i < detections.size(); ++i) {
    const auto& mask = detections[i].mask;
    if (cell < mask.size() && mask[cell] > 0.5f) return i;
  }
  for (size_t i = 0; i < detections.size(); ++i) {
    const auto& b = detections[i].bbox;
    if (b[0] <= x && x <= b[2] && b[1] <= y && y <= b[3]) return i;
  }
  return std::nullopt;
}

}  // namespace spotra
