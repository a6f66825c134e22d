// SegmentEngine::encode_image and encode_rows: the 1008 x 1008 planar input (in a buffer the
// engine keeps, so that its pages are not returned to the system and faulted in again on every
// call), made from a whole image or streamed from its rows, one run of the image encoder, and the
// four outputs the decoder needs.
#include <array>
#include <new>

#include "engine/image_resize.h"
#include "engine/ort_runtime.h"
#include "engine/segment_engine.h"
#include "engine/segment_engine_impl.h"
#include "engine/session_run.h"

namespace spotra {

EngineResult<ImageFeatures> SegmentEngine::encode_image(const RgbImage& image) {
  if (std::optional<EngineError> failed = make_input(image)) return std::move(*failed);
  return run_image_encoder(image.width, image.height);
}

EngineResult<ImageFeatures> SegmentEngine::encode_rows(const RgbRowReader& read) {
  if (std::optional<EngineError> failed = make_input_buffer()) return std::move(*failed);
  if (!impl_->input_writer) impl_->input_writer.emplace();
  InputPlanesWriter& writer = *impl_->input_writer;
  writer.set_planes(impl_->input_planes);
  Status status = read(writer);
  if (status.ok() && !writer.complete()) status = Status::error("the image's rows did not all arrive");
  if (!status.ok()) {
    // Nothing of a failed image is kept: it may have failed for want of memory.
    impl_->input_writer.reset();
    return EngineError(status.message());
  }
  return run_image_encoder(writer.width(), writer.height());
}

std::optional<EngineError> SegmentEngine::make_input_buffer() {
  std::vector<uint8_t>& planes = impl_->input_planes;
  if (planes.size() != INPUT_BYTES) {
    try {
      planes.resize(INPUT_BYTES);
    } catch (const std::bad_alloc&) {
      return EngineError("out of memory");
    }
  }
  return std::nullopt;
}

std::optional<EngineError> SegmentEngine::make_input(const RgbImage& image) {
  if (std::optional<EngineError> failed = make_input_buffer()) return failed;
  return write_input_planes(image, impl_->input_planes);
}

EngineResult<ImageFeatures> SegmentEngine::run_image_encoder(uint32_t width, uint32_t height) {
  std::vector<uint8_t>& planes = impl_->input_planes;
  std::optional<Ort::Value> tensor;
  try {
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 3> shape = {3, INPUT_SIDE, INPUT_SIDE};
    tensor = Ort::Value::CreateTensor<uint8_t>(memory, planes.data(), planes.size(), shape.data(), shape.size());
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
  features.width = width;
  features.height = height;
  return features;
}

}  // namespace spotra
