/*
 * Turns a tool call's JSON arguments into a ToolArguments record and stops at the first failed
 * check. Numbers go through double and then float, and the region array keeps only its number
 * elements.
 */
#include "mcp/tool_arguments.h"

#include <filesystem>
#include <string_view>

#include "common/json.h"
#include "common/path_util.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

// The file test: the attributes can be read (links followed) and do not mark a folder. A path
// holding NUL names nothing the file system could open.
bool names_a_file(const std::string& path) {
  return path.find('\0') == std::string::npos && entry_kind(path_from_utf8(path)) == EntryKind::kFile;
}

}  // namespace

float json_number_to_float(const json& number) {
  double d = 0.0;
  // Unsigned is tested first because nlohmann also counts unsigned numbers as integers; each
  // branch reads the value in its own type before the single conversion to double.
  if (number.is_number_unsigned()) {
    d = static_cast<double>(number.get<uint64_t>());
  } else if (number.is_number_integer()) {
    d = static_cast<double>(number.get<int64_t>());
  } else {
    d = number.get<double>();
  }
  return static_cast<float>(d);  // round to nearest even; beyond the range: infinity
}

std::vector<float> read_region(const json::array_t& elements) {
  std::vector<float> values;
  for (const json& e : elements) {
    if (!e.is_number()) continue;
    // Capacity starts at four and then doubles, so a four-number region allocates once.
    if (values.size() == values.capacity()) values.reserve(std::max<size_t>(4, values.capacity() * 2));
    values.push_back(json_number_to_float(e));
  }
  return values;
}

Result<ToolArguments> read_tool_arguments(const json& arguments) {
  auto find = [&](const char* key) { return json_member(arguments, key); };
  ToolArguments args;
  const json* path = find("path");
  if (path == nullptr || !path->is_string()) return Status::invalid_argument("missing required argument: path");
  args.path = path->get<std::string>();
  if (!names_a_file(args.path)) return Status::not_found("file not found: " + args.path);
  const json* object = find("object");
  if (object == nullptr || !object->is_string()) {
    return Status::invalid_argument("missing required argument: object");
  }
  // get_ref gives a view of the arguments' own string with no copy, which is why the arguments
  // must outlive the result.
  args.object = object->get_ref<const std::string&>();
  if (const json* min_score = find("min_score"); min_score != nullptr && min_score->is_number()) {
    args.min_score = json_number_to_float(*min_score);
  }
  if (const json* region = find("region"); region != nullptr && region->is_array()) {
    const std::vector<float> values = read_region(region->get_ref<const json::array_t&>());
    // Non-numbers are already dropped, so ["x", 1, 2, 3, 4] passes while [1, 2, 3] fails.
    if (values.size() != 4) {
      return Status::invalid_argument("region must be 4 numbers: [center_x, center_y, width, height]");
    }
    args.region = std::array<float, 4>{values[0], values[1], values[2], values[3]};
  }
  return args;
}

}  // namespace spotra::mcp
