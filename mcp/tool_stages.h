// The image and detection stages of a tool call and the find_objects answer.
//
// Thread safety: pure functions apart from the engine they are given (one thread at a time).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"
#include "common/result.h"
#include "engine/types.h"
#include "engine/segmenter.h"
#include "mcp/tool_arguments.h"

namespace spotra::mcp {

// Reads the image at `path` (format by extension) as 8-bit RGB; fails with "cannot open {}: {}".
Result<RgbImage> open_rgb_image(const std::string& path);
// The same into `image`, whose pixel storage is reused when it is large enough.
Status open_rgb_image_into(const std::string& path, RgbImage& image);

// Encodes the image, segments it with the object text (and the region when there is one) and
// keeps the detections that reach min_score, highest first. Fails with the engine's text, or with
// "no '{}' was found in the image (confidence cutoff {}). Try different words or a lower
// min_score." when none is left (that failure alone is NotFound).
Result<std::vector<Detection>> detect(Segmenter& engine, const RgbImage& image, const ToolArguments& args);

// What find_objects needs of its image: the detections and the image's size.
struct FileDetections {
  std::vector<Detection> detections;
  uint32_t width = 0;
  uint32_t height = 0;
};

// open_rgb_image and detect in one, for find_objects: the image at args.path is read row by row
// straight into the engine's encoder input (Segmenter::encode_rows), so no whole decoded image is
// held. Fails with open_rgb_image's texts when the file cannot be read, else with detect's.
Result<FileDetections> detect_in_file(Segmenter& engine, const ToolArguments& args);

// "Found {n} instance(s) of '{object}':\n#1: score 0.91, bounding box px [left …]\n…Image size: WxH".
std::string answer_find_objects(const std::vector<Detection>& detections, std::string_view object, uint32_t width,
                                uint32_t height);

// A score with exactly two decimals, the nearest to the float's exact value, halves to even.
std::string score_text(float score);

}  // namespace spotra::mcp
