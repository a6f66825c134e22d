// The real engine behind the Segmenter interface.
#include "engine/segmenter.h"

#include "engine/segment_engine.h"

namespace spotra {
namespace {

// Forwards every Segmenter call to one owned SegmentEngine, so that the real engine can be handed
// out wherever a Segmenter is expected.
class SegmentEngineAdapter final : public Segmenter {
 public:
  explicit SegmentEngineAdapter(SegmentEngine engine) : engine_(std::move(engine)) {}

  Device device() const override { return engine_.device(); }
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override { return engine_.encode_image(image); }
  // Overrides the base class's default, so rows go to the engine's own row encoding instead of
  // first being gathered into a whole image.
  EngineResult<ImageFeatures> encode_rows(const RgbRowReader& read) override { return engine_.encode_rows(read); }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt) override {
    return engine_.segment(features, prompt);
  }

 private:
  SegmentEngine engine_;
};

}  // namespace

// Fills one RgbImage from the reader and then encodes it. If the reader fails, its message becomes
// the EngineError and nothing is encoded.
EngineResult<ImageFeatures> Segmenter::encode_rows(const RgbRowReader& read) {
  RgbImage image;
  RgbImageSink sink(image);
  if (Status status = read(sink); !status.ok()) return EngineError(status.message());
  return encode_image(image);
}

SegmenterLoader segment_engine_loader() {
  return [](const std::filesystem::path& folder, bool fp16, Device device) -> EngineResult<std::unique_ptr<Segmenter>> {
    auto engine = SegmentEngine::load(folder, fp16, device);
    // A failed load passes the SegmentEngine's error on unchanged.
    if (!engine.ok()) return std::move(engine).error();
    // The adapter pointer is converted to the base pointer type before it is wrapped in the
    // result.
    return std::unique_ptr<Segmenter>(std::make_unique<SegmentEngineAdapter>(std::move(engine).value()));
  };
}

}  // namespace spotra
