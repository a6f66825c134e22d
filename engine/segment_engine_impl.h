// Internals of SegmentEngine shared by the files that implement it (loading, image encoding,
// prompted segmentation). Not part of the engine's interface.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/clip_tokenizer.h"
#include "engine/input_planes_writer.h"
#include "engine/segment_engine.h"

namespace spotra {

struct SegmentEngine::Impl {
  Ort::Session image_encoder{nullptr};
  Ort::Session language_encoder{nullptr};
  Ort::Session decoder{nullptr};
  std::shared_ptr<const ClipTokenizer> tokenizer;
  std::unordered_map<std::string, TextFeatures> text_cache;  // exact prompt text -> features
  std::vector<uint8_t> input_planes;  // the image encoder's input, kept from one call to the next
  InputPlanesWriter input_writer;     // its streamed resize, with buffers kept likewise
};

// Wraps an output value taken from a run into a shared, reference-counted tensor.
SharedTensor share_tensor(Ort::Value value);

}  // namespace spotra
