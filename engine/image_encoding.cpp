// SegmentEngine::encode_image: the 1008 x 1008 planar input, one run of the image encoder, and the
// four outputs the decoder needs.
#include <array>
#include <new>

#include "engine/image_resize.h"
#include "engine/ort_runtime.h"
#include "engine/segment_engine.h"
#include "engine/segment_engine_impl.h"
#include "engine/session_run.h"

namespace spotra {

EngineResult<ImageFeatures> SegmentEngine::encode_image(const RgbImage& image) const {
  auto planes = resize_to_input_planes(image);
  if (!planes.ok()) return std::move(planes).error();

  std::optional<Ort::Value> tensor;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 3> shape = {3, INPUT_SIDE, INPUT_SIDE};
    tensor = Ort::Value::CreateTensor<uint8_t>(memory, planes->data(), planes->size(), shape.data(), shape.size());
  } catch (const Ort::Exception& e) {
    return ort_error(e);
  }
  const char* const input_names[] = {"image"};
  const OrtValue* const inputs[] = {*tensor};
  auto outputs = SessionOutputs::run(impl_->image_encoder, input_names, inputs);
  if (!outputs.ok()) return std::move(outputs).error();

  ImageFeatures features;
  SharedTensor* fields[] = {&features.vision_pos_enc_2, &features.backbone_fpn_0, &features.backbone_fpn_1,
                            &features.backbone_fpn_2};
  const char* const names[] = {"vision_pos_enc_2", "backbone_fpn_0", "backbone_fpn_1", "backbone_fpn_2"};
  for (size_t k = 0; k < 4; ++k) {
    std::optional<Ort::Value> value = outputs->take(names[k]);
    if (!value) return EngineError(std::string("encoder output ") + names[k] + " missing");
    *fields[k] = share_tensor(std::move(*value));
  }
  features.width = image.width;
  features.height = image.height;
  return features;
}

}  // namespace spotra
