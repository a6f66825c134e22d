#include "mcp/cutout_files.h"

#include <filesystem>

#include "common/image_codecs.h"
#include "common/json.h"
#include "common/path_util.h"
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

ToolResult cut_out_detections(const std::string& image_path, const std::string& object, const nlohmann::json& arguments,
                              const RgbImage& image, const std::vector<Detection>& detections) {
  const fs::path folder = output_folder(image_path, arguments);
  if (Status made = ensure_directories(folder); !made.ok()) return {true, made.message()};

  const std::optional<fs::path> stem_path = file_stem_of(path_from_utf8(image_path));
  const std::string stem = stem_path ? path_display_text(*stem_path) : std::string();
  const size_t n = detections.size();
  std::string lines;
  for (size_t k = 1; k <= n; ++k) {
    const Detection& d = detections[k - 1];
    const PixelBox box = box_to_pixels(d.bbox, image.width, image.height);
    EngineResult<RgbaImage> cutout = make_cutout_from_mask(image, d.mask, box);
    if (!cutout.ok()) return {true, cutout.error().message()};
    const std::string name =
        n == 1 ? stem + " (" + object + ").png" : stem + " (" + object + " " + std::to_string(k) + ").png";
    const fs::path file = folder / path_from_utf8(name);
    if (Status written = write_image(file, *cutout); !written.ok()) return {true, written.message()};
    lines += "\n" + path_display_text(file) + " (score " + score_text(d.score) + ")";
  }
  return {false, "Cut out " + std::to_string(n) + " instance(s) of '" + object + "':" + lines};
}

}  // namespace spotra::mcp
