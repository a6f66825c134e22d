#include "engine/segment_engine.h"
#include "engine/segment_engine_impl.h"

namespace spotra {

EngineResult<ImageFeatures> SegmentEngine::encode_image(const RgbImage&) const {
  return EngineError("image encoding is not available yet");
}

}  // namespace spotra
