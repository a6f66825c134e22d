// Value types of the segmentation engine: devices, prompts, image features and detections.
// Plain values; ImageFeatures shares its runtime tensors by reference count and may be copied and
// handed between threads, but is only meaningful with the engine that made it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct OrtValue;  // ONNX Runtime's tensor handle

namespace spotra {

// Execution device of an engine.
enum class Device : uint8_t {
  Cpu = 0,     // the runtime's CPU provider
  Cuda = 1,    // not in this build: every load fails
  WebGpu = 2,  // the runtime's WebGPU provider, with the CPU provider for what it cannot run
};

// "Cpu", "Cuda" or "WebGpu".
std::string_view device_name(Device device);

inline constexpr uint32_t INPUT_SIDE = 1008;     // encoder input width and height
inline constexpr uint32_t MASK_SIDE = 288;       // decoder mask width and height
inline constexpr size_t MASK_LEN = 82944;        // MASK_SIDE * MASK_SIDE
inline constexpr size_t TOKEN_LEN = 32;          // token positions given to the language encoder
inline constexpr size_t MAX_PROMPT_TOKENS = 30;  // prompt tokens kept between the start and end ids
inline constexpr uint32_t CROP_PADDING = 4;      // pixels added on each side of a crop box

// A reference-counted runtime tensor.
using SharedTensor = std::shared_ptr<OrtValue>;

// The image encoder's outputs for one image, and the image's size before resizing.
struct ImageFeatures {
  SharedTensor vision_pos_enc_2;
  SharedTensor backbone_fpn_0;
  SharedTensor backbone_fpn_1;
  SharedTensor backbone_fpn_2;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The language encoder's outputs for one text.
struct TextFeatures {
  SharedTensor text_attention_mask;
  SharedTensor text_memory;
};

// A normalised prompt box: centre x, centre y, width, height in 0..1 of the image.
using PromptBox = std::array<float, 4>;

// What to look for: a text, a box (the language text is then "visual"), or both. The prompt refers
// to its text, which is not copied (a prompt can be many megabytes long): the text must outlive the
// prompt. A temporary string is refused, so that a prompt cannot be left referring to freed memory.
struct Prompt {
  enum class Kind : uint8_t { Text = 0, Box = 1, TextAndBox = 2 };

  Kind kind = Kind::Text;
  std::string_view text;  // unused for Box
  PromptBox box{};        // unused for Text

  static Prompt text_prompt(std::string_view t) { return {Kind::Text, t, {}}; }
  static Prompt text_prompt(const char* t) { return text_prompt(std::string_view(t)); }
  static Prompt text_prompt(std::string&&) = delete;
  static Prompt box_prompt(PromptBox b) { return {Kind::Box, {}, b}; }
  static Prompt text_and_box(std::string_view t, PromptBox b) { return {Kind::TextAndBox, t, b}; }
  static Prompt text_and_box(const char* t, PromptBox b) { return text_and_box(std::string_view(t), b); }
  static Prompt text_and_box(std::string&&, PromptBox) = delete;
};

// One found instance.
struct Detection {
  std::vector<float> mask;      // MASK_LEN values, 288 rows of 288, the decoder's values unchanged
  std::array<float, 4> bbox{};  // x0, y0, x1, y1 normalised to 0..1
  float score = 0.0f;
};

// A pixel box: left, top, right, bottom; right and bottom are exclusive.
struct PixelBox {
  uint32_t left = 0;
  uint32_t top = 0;
  uint32_t right = 0;
  uint32_t bottom = 0;
  friend bool operator==(const PixelBox&, const PixelBox&) = default;
};

}  // namespace spotra
