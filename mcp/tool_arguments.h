// The tool handler's argument reading: the `ToolArguments` record, its checks in their fixed
// order, and `read_region`, which takes the numbers of the `region` array.
//
// Thread safety: pure functions over their arguments (read_tool_arguments also asks the file
// system about `path`); call them from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace spotra::mcp {

inline constexpr float DEFAULT_MIN_SCORE = 0.5f;

struct ToolArguments {
  std::string path;  // as sent
  // As sent, not trimmed, may be empty: the text in the arguments value, not a copy of it (an
  // object text can be many megabytes long).
  std::string_view object;
  float min_score = DEFAULT_MIN_SCORE;         // any value
  std::optional<std::array<float, 4>> region;  // centre x, centre y, width, height
};

// The number elements of a JSON array, in order, each taken as the nearest double and then as the
// nearest float (beyond the float range: an infinity). Other elements are skipped. Never fails.
std::vector<float> read_region(const nlohmann::json::array_t& elements);

// A JSON number as the tools read it: the nearest double, then the nearest float.
float json_number_to_float(const nlohmann::json& number);

// Reads and checks the arguments of one tool call, in this order: `path` (a string naming an
// existing entry that is not a folder), `object` (a string), `min_score`, `region`. The first
// failing check gives the call's failure text ("missing required argument: path", "file not
// found: {}", "missing required argument: object", "region must be 4 numbers: [center_x, center_y,
// width, height]").
// REQUIRES: `arguments` outlives the result, whose `object` refers to it.
Result<ToolArguments> read_tool_arguments(const nlohmann::json& arguments);
// A temporary would leave `object` referring to freed memory.
Result<ToolArguments> read_tool_arguments(const nlohmann::json&& arguments) = delete;

}  // namespace spotra::mcp
