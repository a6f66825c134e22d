// SegmentEngine::segment: text features (cached per exact text), the decoder run with the image
// features, and the detections it found, sorted by score.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "engine/clip_tokenizer.h"
#include "engine/ort_runtime.h"
#include "engine/segment_engine.h"
#include "engine/segment_engine_impl.h"
#include "engine/session_run.h"

namespace spotra {
namespace {

constexpr std::string_view BOX_TEXT = "visual";  // the language text of a box prompt

// A float output of the decoder: its data and element count, checked before anything is read.
struct FloatOutput {
  Ort::Value value{nullptr};
  const float* data = nullptr;
  size_t count = 0;
  std::vector<int64_t> shape;
};

EngineResult<FloatOutput> float_output(SessionOutputs& outputs, const char* name) {
  std::optional<Ort::Value> value = outputs.take(name);
  if (!value) return EngineError(std::string("decoder output ") + name + " missing");
  try {
    if (!value->IsTensor()) return EngineError(std::string("decoder output ") + name + " is not a tensor");
    const Ort::TensorTypeAndShapeInfo info = value->GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      return EngineError(std::string("decoder output ") + name + " is not 32-bit float");
    }
    FloatOutput out;
    out.count = info.GetElementCount();
    out.shape = info.GetShape();
    out.data = value->GetTensorData<float>();
    out.value = std::move(*value);
    return out;
  } catch (const Ort::Exception& e) {
    return ort_error(e);
  }
}

// Total order key of a float: the bit pattern with all bits but the sign inverted when negative,
// compared as a signed integer.
inline int32_t total_order_key(float f) {
  const int32_t bits = std::bit_cast<int32_t>(f);
  return bits < 0 ? bits ^ 0x7fffffff : bits;
}

}  // namespace

EngineResult<std::vector<Detection>> SegmentEngine::segment(const ImageFeatures& features, const Prompt& prompt) {
  // 1. The language text and the box.
  std::string_view text = prompt.text;
  const PromptBox* box = nullptr;
  switch (prompt.kind) {
    case Prompt::Kind::Text:
      break;
    case Prompt::Kind::Box:
      text = BOX_TEXT;
      box = &prompt.box;
      break;
    case Prompt::Kind::TextAndBox:
      box = &prompt.box;
      break;
  }
  if (!features.vision_pos_enc_2 || !features.backbone_fpn_0 || !features.backbone_fpn_1 || !features.backbone_fpn_2) {
    return EngineError("image features are empty");
  }

  try {
    // 2. Text features, from the cache or from one run of the language encoder. The text is copied
    // only into a new cache entry, after the tokenizer has given back its memory.
    auto cached = impl_->text_cache.find(text);
    if (cached == impl_->text_cache.end()) {
      std::array<int64_t, TOKEN_LEN> ids = language_token_ids(*impl_->tokenizer, text);
      const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      const std::array<int64_t, 2> shape = {1, static_cast<int64_t>(TOKEN_LEN)};
      const Ort::Value tokens = Ort::Value::CreateTensor<int64_t>(memory, ids.data(), ids.size(), shape.data(), 2);
      const char* const names[] = {"tokens"};
      const OrtValue* const inputs[] = {tokens};
      auto outputs = SessionOutputs::run(impl_->language_encoder, names, inputs);
      if (!outputs.ok()) return std::move(outputs).error();
      std::optional<Ort::Value> mask = outputs->take("text_attention_mask");
      if (!mask) return EngineError("language output text_attention_mask missing");
      std::optional<Ort::Value> memory_out = outputs->take("text_memory");
      if (!memory_out) return EngineError("language output text_memory missing");
      cached = impl_->text_cache
                   .emplace(std::string(text),
                            TextFeatures{share_tensor(std::move(*mask)), share_tensor(std::move(*memory_out))})
                   .first;
    }
    const TextFeatures text_features = cached->second;  // shares the tensors

    // 3. The box inputs.
    std::array<float, 4> coords = box ? *box : PromptBox{0.0f, 0.0f, 0.0f, 0.0f};
    std::array<int64_t, 1> label = {1};
    bool no_box[1] = {box == nullptr};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::array<int64_t, 3> coords_shape = {1, 1, 4};
    const std::array<int64_t, 2> one_shape = {1, 1};
    const Ort::Value box_coords = Ort::Value::CreateTensor<float>(memory, coords.data(), 4, coords_shape.data(), 3);
    const Ort::Value box_labels = Ort::Value::CreateTensor<int64_t>(memory, label.data(), 1, one_shape.data(), 2);
    const Ort::Value box_masks = Ort::Value::CreateTensor<bool>(memory, no_box, 1, one_shape.data(), 2);

    // 4. The decoder, with the image and text features shared, not copied.
    const char* const names[] = {"vision_pos_enc_2", "backbone_fpn_0", "backbone_fpn_1",
                                 "backbone_fpn_2",   "language_mask",  "language_features",
                                 "box_coords",       "box_labels",     "box_masks"};
    const OrtValue* const inputs[] = {features.vision_pos_enc_2.get(),
                                      features.backbone_fpn_0.get(),
                                      features.backbone_fpn_1.get(),
                                      features.backbone_fpn_2.get(),
                                      text_features.text_attention_mask.get(),
                                      text_features.text_memory.get(),
                                      box_coords,
                                      box_labels,
                                      box_masks};
    auto outputs = SessionOutputs::run(impl_->decoder, names, inputs);
    if (!outputs.ok()) return std::move(outputs).error();

    // 5. The three outputs, checked before any copy.
    auto boxes = float_output(*outputs, "boxes");
    if (!boxes.ok()) return std::move(boxes).error();
    auto scores = float_output(*outputs, "scores");
    if (!scores.ok()) return std::move(scores).error();
    auto masks = float_output(*outputs, "masks");
    if (!masks.ok()) return std::move(masks).error();
    if (boxes->shape.empty()) return EngineError("decoder output boxes has no dimensions");
    if (boxes->shape[0] < 0) return EngineError("decoder output boxes has a negative size");
    const auto n = static_cast<uint64_t>(boxes->shape[0]);
    if (n > std::numeric_limits<size_t>::max() / MASK_LEN) return EngineError("decoder found too many instances");
    if (scores->count < n) return EngineError("decoder output scores is shorter than the instance count");
    if (boxes->count / 4 < n) return EngineError("decoder output boxes is shorter than the instance count");
    if (masks->count / MASK_LEN < n) return EngineError("decoder output masks is shorter than the instance count");

    // 6. One detection per instance, in decoder order.
    std::vector<Detection> found(static_cast<size_t>(n));
    for (size_t m = 0; m < found.size(); ++m) {
      Detection& d = found[m];
      d.mask.assign(masks->data + m * MASK_LEN, masks->data + (m + 1) * MASK_LEN);
      std::memcpy(d.bbox.data(), boxes->data + 4 * m, 4 * sizeof(float));
      d.score = scores->data[m];
    }
    // 7. Highest score first.
    sort_detections(found);
    return found;
  } catch (const Ort::Exception& e) {
    return ort_error(e);
  } catch (const std::bad_alloc&) {
    return EngineError("out of memory");
  }
}

void sort_detections(std::vector<Detection>& detections) {
  std::stable_sort(detections.begin(), detections.end(), [](const Detection& a, const Detection& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
}

}  // namespace spotra
