/*
 * Turns a tool call's image into score-filtered detections and the find_objects answer text.
 * Reading errors get the path prefixed by open_failure. Both detect and detect_in_file end in
 * detect_in, which builds the prompt, checks the encoding result, segments and drops low scores.
 * detect_in_file streams rows from the file into the engine's encoder. It keeps the reader's
 * status from inside the callback, so a read failure is reported as an open failure before the
 * encoding result is looked at.
 */
#include "mcp/tool_stages.h"

#include <cstdio>

#include "common/image_codecs.h"
#include "common/json.h"
#include "common/path_util.h"
#include "engine/mask_postprocess.h"
#include "mcp/score_filter.h"

namespace spotra::mcp {

std::string score_text(float score) {
  // printf rounds the exact binary value, ties to even.
  char buf[64];
  // Example: 0.125f is exactly 0.125, a tie, so "%.2f" gives "0.12"; 0.875f gives "0.88"; 0.996f
  // rounds up to "1.00".
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(score));
  return buf;
}

namespace {

Status open_failure(const std::string& path, const Status& status) {
  return Status::io_error("cannot open " + path + ": " + status.message());
}

}  // namespace

Result<RgbImage> open_rgb_image(const std::string& path) {
  RgbImage image;
  // On failure the prefixed status from open_rgb_image_into is returned and the partly filled
  // image is dropped.
  if (Status s = open_rgb_image_into(path, image); !s.ok()) return s;
  return image;
}

Status open_rgb_image_into(const std::string& path, RgbImage& image) {
  // The UTF-8 path is converted for the codec, but the message keeps the caller's string.
  Status status = read_image_into(path_from_utf8(path), image);
  if (!status.ok()) return open_failure(path, status);
  return status;
}

namespace {

Result<std::vector<Detection>> detect_in(Segmenter& engine, EngineResult<ImageFeatures> features,
                                         const ToolArguments& args) {
  const Prompt prompt =
      args.region ? Prompt::text_and_box(args.object, *args.region) : Prompt::text_prompt(args.object);
  // Encoding is checked here so both callers pass the EngineResult through unchanged. The engine's
  // message is kept, but its kind becomes a plain error.
  if (!features.ok()) return Status::error(features.error().message());
  EngineResult<std::vector<Detection>> found = engine.segment(*features, prompt);
  if (!found.ok()) return Status::error(found.error().message());
  // Detections scoring under args.min_score are dropped by filter_by_score.
  std::vector<Detection> kept = filter_by_score(std::move(found).value(), args.min_score);
  // An empty list becomes NotFound, the one failure of that kind here, so callers can tell
  // "nothing matched" from an engine error.
  if (kept.empty()) {
    std::string text = "no '";
    text += args.object;
    text += "' was found in the image (confidence cutoff " + float_text(args.min_score) +
            "). Try different words or a lower min_score.";
    return Status::not_found(std::move(text));
  }
  return kept;
}

}  // namespace

Result<std::vector<Detection>> detect(Segmenter& engine, const RgbImage& image, const ToolArguments& args) {
  return detect_in(engine, engine.encode_image(image), args);
}

Result<FileDetections> detect_in_file(Segmenter& engine, const ToolArguments& args) {
  Status read;
  // The callback stores the reader's status in read. A decoding failure can then be told apart
  // from an engine failure after encode_rows returns.
  EngineResult<ImageFeatures> features = engine.encode_rows([&](RgbRowSink& sink) {
    read = read_image_rows(path_from_utf8(args.path), sink);
    return read;
  });
  // The read status is checked first, so a bad file gives the "cannot open" text rather than
  // whatever the engine reports.
  if (!read.ok()) return open_failure(args.path, read);
  FileDetections found;
  // Width and height exist only when encoding succeeded; otherwise detect_in returns the engine's
  // error and found is discarded.
  if (features.ok()) {
    found.width = features->width;
    found.height = features->height;
  }
  Result<std::vector<Detection>> kept = detect_in(engine, std::move(features), args);
  if (!kept.ok()) return kept.status();
  found.detections = std::move(kept).value();
  return found;
}

std::string answer_find_objects(const std::vector<Detection>& detections, std::string_view object, uint32_t width,
                                uint32_t height) {
  std::string text = "Found " + std::to_string(detections.size()) + " instance(s) of '";
  text += object;
  text += "':\n";
  size_t k = 0;
  for (const Detection& d : detections) {
    // Normalized box to pixels: in the test, 0.4023 of width 1024 (411.96) comes out as left 412.
    const PixelBox box = box_to_pixels(d.bbox, width, height);
    // Numbering starts at 1 because k is pre-incremented.
    text += "#" + std::to_string(++k) + ": score " + score_text(d.score) + ", bounding box px [left " +
            std::to_string(box.left) + ", top " + std::to_string(box.top) + ", right " + std::to_string(box.right) +
            ", bottom " + std::to_string(box.bottom) + "]\n";
  }
  text += "Image size: " + std::to_string(width) + "x" + std::to_string(height);
  return text;
}

}  // namespace spotra::mcp
