// The seam between the MCP tool handler and the segmentation engine. The server uses a
// SegmentEngine through these interfaces (make_segment_engine_loader); tests give the handler a
// fake loader whose engines return fixed detections, so they run without models.
//
// Thread safety: an engine is used by one thread at a time (segment() changes its text cache).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "common/image.h"
#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra::mcp {

// A loaded engine as the tool handler uses it.
class DetectionEngine {
 public:
  virtual ~DetectionEngine() = default;
  // The device the sessions really run on.
  virtual Device device() const = 0;
  virtual EngineResult<ImageFeatures> encode_image(const RgbImage& image) = 0;
  // Every detection, highest score first, no cut-off.
  virtual EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt) = 0;
};

// Makes engines. Blocking: loading real models takes seconds.
class EngineLoader {
 public:
  virtual ~EngineLoader() = default;
  virtual EngineResult<std::unique_ptr<DetectionEngine>> load(const std::filesystem::path& model_dir, bool fp16,
                                                              Device device) = 0;
};

// Loads SegmentEngines (engine/segment_engine.h).
std::unique_ptr<EngineLoader> make_segment_engine_loader();

}  // namespace spotra::mcp
