#include "engine/segment_engine.h"
#include "engine/segment_engine_impl.h"

namespace spotra {

EngineResult<std::vector<Detection>> SegmentEngine::segment(const ImageFeatures&, const Prompt&) {
  return EngineError("segmentation is not available yet");
}

void sort_detections(std::vector<Detection>&) {}

}  // namespace spotra
