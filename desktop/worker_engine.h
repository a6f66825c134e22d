// WorkerEngine: the seam between the engine worker and the segmentation engine. The program loads
// a SegmentEngine through real_engine_loader(); tests give the worker a fake loader and engine.
//
// Thread safety: an engine is used by one thread at a time (the worker's), like SegmentEngine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/image.h"
#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra {

class WorkerEngine {
 public:
  WorkerEngine() = default;
  WorkerEngine(const WorkerEngine&) = delete;
  WorkerEngine& operator=(const WorkerEngine&) = delete;
  virtual ~WorkerEngine() = default;

  virtual Device device() const = 0;
  virtual EngineResult<ImageFeatures> encode_image(const RgbImage& image) = 0;
  virtual EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt) = 0;
};

// Loads an engine from a model folder: SegmentEngine::load's contract (blocking; on failure the
// error's text names what failed).
using EngineLoader =
    std::function<EngineResult<std::unique_ptr<WorkerEngine>>(const std::filesystem::path& folder, bool fp16, Device device)>;

// The loader of the real engine (SegmentEngine::load wrapped as a WorkerEngine).
EngineLoader real_engine_loader();

}  // namespace spotra
