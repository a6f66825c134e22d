// Internals of SegmentEngine shared by the files that implement it (loading, image encoding,
// prompted segmentation). Not part of the engine's interface.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/clip_tokenizer.h"
#include "engine/input_planes_writer.h"
#include "engine/segment_engine.h"

namespace spotra {

// Hashes std::string and std::string_view alike, so that the text cache is looked up with the
// prompt's own text, without a copy of it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct SegmentEngine::Impl {
  Ort::Session image_encoder{nullptr};
  Ort::Session language_encoder{nullptr};
  Ort::Session decoder{nullptr};
  std::shared_ptr<const ClipTokenizer> tokenizer;
  // Exact prompt text -> features.
  std::unordered_map<std::string, TextFeatures, TextHash, std::equal_to<>> text_cache;
  std::vector<uint8_t> input_planes;  // the image encoder's input, kept from one call to the next
  // Its streamed resize, with buffers kept likewise after an image that was encoded; dropped after
  // a failure.
  std::optional<InputPlanesWriter> input_writer;
};

// Wraps an output value taken from a run into a shared, reference-counted tensor.
SharedTensor share_tensor(Ort::Value value);

}  // namespace spotra
