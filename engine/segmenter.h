// Segmenter: a loaded segmentation engine as the programs use it, behind an interface so that
// their tests can give them a fake engine and run without models. segment_engine_loader() loads
// the real SegmentEngine (engine/segment_engine.h) behind it.
//
// Thread safety: like SegmentEngine, a Segmenter is used by one thread at a time (segment()
// changes the text cache). A loader may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "common/image.h"
#include "common/image_rows.h"
#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra {

class Segmenter {
 public:
  Segmenter() = default;
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;
  virtual ~Segmenter() = default;

  // The device the sessions really run on.
  virtual Device device() const = 0;
  virtual EngineResult<ImageFeatures> encode_image(const RgbImage& image) = 0;
  // Like encode_image for an image whose rows `read` hands to a sink (SegmentEngine::encode_rows:
  // the real engine never holds the whole image). This default gathers the whole image and calls
  // encode_image.
  virtual EngineResult<ImageFeatures> encode_rows(const RgbRowReader& read);
  // Every detection, highest score first, no cut-off.
  virtual EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt) = 0;
};

// Loads an engine from a model folder, with SegmentEngine::load's contract (blocking; on failure
// the error's text names what failed).
using SegmenterLoader = std::function<EngineResult<std::unique_ptr<Segmenter>>(const std::filesystem::path& folder,
                                                                               bool fp16, Device device)>;

// The loader of the real engine.
SegmenterLoader segment_engine_loader();

}  // namespace spotra
