// SegmentEngine: the loaded segmentation model (image encoder, language encoder and decoder
// sessions, the CLIP tokenizer and a cache of text features).
//
// Usage:
//   auto engine = spotra::SegmentEngine::load(model_dir, /*fp16=*/true, spotra::Device::WebGpu);
//   if (!engine.ok()) { show(engine.message()); return; }
//   auto features = engine->encode_image(rgb);                        // once per image
//   auto found = engine->segment(*features, spotra::Prompt::text_prompt("red car"));
//   for (const spotra::Detection& d : *found) { ... d.score, d.bbox, d.mask ... }
//   // upsample_mask / make_cutout / box_to_pixels (engine/mask_postprocess.h) turn a detection
//   // into image-sized results. The engine is freed when `engine` goes out of scope.
//
// Thread safety: an engine has no internal locking. Its owner may move it to another thread but
// must never call it from two threads at once (encode_image() and encode_rows() reuse the engine's
// input buffers, segment() changes the text cache).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"
#include "common/image_rows.h"
#include "engine/engine_error.h"
#include "engine/types.h"

namespace spotra {

class ClipTokenizer;
class EngineSessions;

// Intra-op thread counts of the three sessions (0: the runtime's default) and whether their idle
// threads spin. default_engine_threads() gives every session usable_cores() (common/cpu_cores.h)
// threads that sleep when idle.
struct EngineThreads {
  unsigned image_encoder = 0;
  unsigned language_encoder = 0;
  unsigned decoder = 0;
  bool allow_spinning = true;
};
EngineThreads default_engine_threads();

class SegmentEngine {
 public:
  // Loads the three models from `model_dir`: "sam3_image_encoder{_fp16}.onnx" and its ".onnx.data"
  // weights, then the language encoder, then the decoder. Blocking (seconds for the real models).
  // On failure no engine exists; the error's text names the step ("loading decoder",
  // "model file not found: {}") and its cause carries the runtime's message. When the runtime
  // failed and a model file or its weights file cannot be opened, the text goes on with that
  // file's path and the system's reason ("loading decoder: {path}: {reason}"); when the runtime's
  // own message names the model's folder or files as a failed file system call, with the model
  // file's path and that message.
  static EngineResult<SegmentEngine> load(const std::filesystem::path& model_dir, bool fp16, Device device);
  // The same with other thread counts (benchmarks compare them).
  static EngineResult<SegmentEngine> load(const std::filesystem::path& model_dir, bool fp16, Device device,
                                          const EngineThreads& threads);

  SegmentEngine(SegmentEngine&&) noexcept;
  SegmentEngine& operator=(SegmentEngine&&) noexcept;
  SegmentEngine(const SegmentEngine&) = delete;
  SegmentEngine& operator=(const SegmentEngine&) = delete;
  ~SegmentEngine();

  // The device the sessions really run on: Cpu when WebGpu was asked for but the runtime refused
  // the WebGPU provider.
  Device device() const { return device_; }

  // Resizes the image to 1008 x 1008, runs the image encoder and returns its features. The engine
  // keeps the encoder's input buffer for the next call; nothing else changes.
  EngineResult<ImageFeatures> encode_image(const RgbImage& image);
  // The same for an image that arrives row by row: `read` is called once with a row sink and hands
  // it the image's rows (read_image_rows does, for a file). The rows are resized into the encoder
  // input as they come, so the whole image is never held; the features get the size that the rows
  // came with. When `read` fails, nothing is encoded, the error's text is the failure's, and the
  // streamed resize's buffers (kept after an image that was encoded) are given back.
  EngineResult<ImageFeatures> encode_rows(const RgbRowReader& read);

  // Finds every instance of what `prompt` describes in an encoded image, sorted by score (highest
  // first, ties in decoder order), with no cut-off. May add the prompt's text to the text cache.
  // After a failure the engine stays usable.
  EngineResult<std::vector<Detection>> segment(const ImageFeatures& features, const Prompt& prompt);

  // Number of texts whose language features are cached.
  size_t text_cache_size() const;

 private:
  struct Impl;
  explicit SegmentEngine(std::unique_ptr<Impl> impl, Device device);
  std::optional<EngineError> make_input_buffer();
  std::optional<EngineError> make_input(const RgbImage& image);
  EngineResult<ImageFeatures> run_image_encoder(uint32_t width, uint32_t height);

  std::unique_ptr<Impl> impl_;
  Device device_;
};

// Path of one model file: model_dir / (base_name + (fp16 ? "_fp16" : "") + ".onnx").
// Fails with "model file not found: {}" when nothing exists at that path (a folder passes).
EngineResult<std::filesystem::path> model_path(const std::filesystem::path& model_dir, std::string_view base_name,
                                               bool fp16);

// Sorts detections by score, highest first, by the IEEE 754 total order; stable.
void sort_detections(std::vector<Detection>& detections);

}  // namespace spotra
