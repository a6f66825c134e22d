#include "mcp/cutout_files.h"

#include <filesystem>
#include <optional>

#include "common/json.h"
#include "common/output_folder.h"
#include "common/path_util.h"
#include "common/png_series_writer.h"
#include "engine/mask_postprocess.h"
#include "mcp/tool_stages.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;

fs::path output_folder(const std::string& image_path, const nlohmann::json& arguments) {
  const nlohmann::json* dir = json_member(arguments, "output_dir");
  if (dir != nullptr && dir->is_string()) return path_from_utf8(dir->get<std::string>());
  std::optional<fs::path> parent = parent_of(path_from_utf8(image_path));
  return parent ? *parent : fs::path(".");
}

}  // namespace

ToolResult cut_out_detections(const std::string& image_path, std::string_view object, const nlohmann::json& arguments,
                              const RgbImage& image, const std::vector<Detection>& detections, RgbaImage& buffer) {
  // The folder is made and opened once; every file is written inside the folder so opened.
  Result<OutputFolder> folder = OutputFolder::create(output_folder(image_path, arguments));
  if (!folder.ok()) return {true, folder.message()};

  const std::optional<fs::path> stem_path = file_stem_of(path_from_utf8(image_path));
  const std::string stem = stem_path ? path_display_text(*stem_path) : std::string();
  const size_t n = detections.size();
  std::string lines;
  std::optional<std::string> build_failure;
  PngSeriesWriter writer(*folder);
  // Cut-out k + 1 is built here while the writer compresses and writes cut-out k, in the storage of
  // a cut-out already written when there is one (the caller's kept buffer first).
  RgbaImage next = std::move(buffer);
  for (size_t k = 1; k <= n; ++k) {
    const Detection& d = detections[k - 1];
    const PixelBox box = box_to_pixels(d.bbox, image.width, image.height);
    if (std::optional<EngineError> failed = make_cutout_from_mask_into(image, d.mask, box, next)) {
      build_failure = failed->message();
      break;
    }
    std::string name = stem + " (";
    name += object;
    name += n == 1 ? ").png" : " " + std::to_string(k) + ").png";
    const fs::path file = path_from_utf8(name);
    if (!writer.add(file, std::move(next))) break;
    lines += "\n" + path_display_text(folder->file_path(file)) + " (score " + score_text(d.score) + ")";
    next = writer.take_spare();
  }
  // A failed file comes before a cut-out that could not be built after it.
  std::optional<PngSeriesWriter::Failure> failed = writer.finish();
  buffer = next.pixels.capacity() > 0 ? std::move(next) : writer.take_spare();
  if (failed) return {true, failed->status.message()};
  if (build_failure) return {true, *build_failure};
  std::string answer = "Cut out " + std::to_string(n) + " instance(s) of '";
  answer += object;
  answer += "':";
  answer += lines;
  return {false, std::move(answer)};
}

}  // namespace spotra::mcp
