// The real engine behind the tool handler's seam: a SegmentEngine.
#include "engine/segment_engine.h"
#include "mcp/engine_port.h"

namespace spotra::mcp {
namespace {

// Forwards each DetectionEngine call unchanged to the SegmentEngine it owns, so the tool handler
// depends only on the interface.
class SegmentEngineAdapter : public DetectionEngine {
 public:
  explicit SegmentEngineAdapter(SegmentEngine engine) : engine_(std::move(engine)) {}
  Device device() const override { return engine_.device(); }
  EngineResult<ImageFeatures> encode_image(const RgbImage& image) override { return engine_.encode_image(image); }
  EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt) override {
    return engine_.segment(features, prompt);
  }

 private:
  SegmentEngine engine_;
};

class SegmentEngineLoader : public EngineLoader {
 public:
  EngineResult<std::unique_ptr<DetectionEngine>> load(const std::filesystem::path& model_dir, bool fp16,
                                                      Device device) override {
    EngineResult<SegmentEngine> engine = SegmentEngine::load(model_dir, fp16, device);
    // A failed load passes its error through as it is. On success the engine is moved into a new
    // adapter, which is upcast to the interface pointer the result holds.
    if (!engine.ok()) return std::move(engine).error();
    return std::unique_ptr<DetectionEngine>(std::make_unique<SegmentEngineAdapter>(std::move(engine).value()));
  }
};

}  // namespace

// The loader has no state; each call returns a new one.
std::unique_ptr<EngineLoader> make_segment_engine_loader() { return std::make_unique<SegmentEngineLoader>(); }

}  // namespace spotra::mcp
