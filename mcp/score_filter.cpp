/*
 * Compacts the list in place with a read index and a write index. Kept entries slide forward and
 * rejected ones free their masks at once.
 */
#include "mcp/score_filter.h"

#include <utility>

namespace spotra::mcp {

std::vector<Detection> filter_by_score(std::vector<Detection> detections, float min_score) {
  size_t write = 0;
  for (size_t read = 0; read < detections.size(); ++read) {
    if (detections[read].score >= min_score) {
      // No self-move while nothing has been dropped yet.
      if (write != read) detections[write] = std::move(detections[read]);
      ++write;
    } else {
      std::vector<float>().swap(detections[read].mask);  // release the mask now
    }
  }
  detections.resize(write);
  return detections;
}

}  // namespace spotra::mcp
