// cut_out_detections: the last stage of cut_out_object. Writes one transparent PNG per detection,
// cropped to its pixel box plus 4 pixels, into the output folder ("output_dir" when it is a
// string, else the image's folder; created with every missing folder above it), named
// "{stem} ({object}).png" for one detection and "{stem} ({object} {k}).png" for several, and
// answers "Cut out {n} instance(s) of '{object}':" with one "{path} (score {:.2})" line per file.
//
// The output folder is made and opened once and every file is written inside the folder so opened
// (output_folder.h), so that a folder swapped for a link meanwhile is never written through. Each
// file is written to a temporary name in its folder and renamed over the target, so a failed write
// never leaves a truncated PNG nor destroys an earlier file of that name. Cut-out k + 1 is built
// while file k is compressed, written and flushed (png_series_writer.h); the files still take their
// names in order. The first failure ends the stage with its text alone; files written before it
// stay, none after it is written.
//
// Thread safety: one call at a time per output folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/image.h"
#include "engine/types.h"
#include "mcp/mcp_server.h"

namespace spotra::mcp {

// REQUIRES: detections is not empty; the object text holds no path separator or NUL (the handler
// refuses those before any stage runs).
// Each cut-out is built in `buffer`, whose storage is reused from one cut-out to the next (and
// may be kept by the caller for later calls).
ToolResult cut_out_detections(const std::string& image_path, std::string_view object, const nlohmann::json& arguments,
                              const RgbImage& image, const std::vector<Detection>& detections, RgbaImage& buffer);

}  // namespace spotra::mcp
