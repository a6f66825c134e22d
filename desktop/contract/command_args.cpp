// The argument readers of the page's commands.
#include "desktop/contract/command_args.h"

#include <algorithm>

#include "common/json.h"

namespace spotra {
namespace {

// What was found instead, as the reader's errors name it: "null", "integer `-1`", "string \"1\"".
std::string describe(const nlohmann::json& v) {
  // Scalars carry their compact JSON text, so the page sees the offending value; arrays and
  // objects are named by kind alone.
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + dump_compact(v) + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + dump_compact(v) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + dump_compact(v) + "`";
    case nlohmann::json::value_t::string:
      return "string " + dump_compact(v);
    case nlohmann::json::value_t::array:
      return "sequence";
    // Every type not listed above, objects included, is described as a map.
    default:
      return "map";
  }
}

// Shared by the three path readers; a NUL anywhere in the text counts, not only at its end.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

// Any JSON number is accepted, integer or floating, read as double and then narrowed to float. For
// example, {"x": 2} gives 2.0f, while {"x": "2"} fails with invalid type: string "2", expected a
// number.
Result<float> ArgReader::number(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_number()) return wrong(key, *v, "a number");
  return static_cast<float>(v->get<double>());
}

Result<std::string> ArgReader::text(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_string()) return wrong(key, *v, "a string");
  return v->get<std::string>();
}

// Unlike text, a missing key and an explicit null both succeed with an empty optional; only a
// present value that is neither null nor a string fails.
Result<std::optional<std::string>> ArgReader::optional_text(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return wrong(key, *v, "a string or null");
  return std::optional<std::string>(v->get<std::string>());
}

// The NUL check runs only after text succeeded, so a missing or mistyped key reports that failure
// instead.
Result<std::string> ArgReader::path(const char* key) const {
  Result<std::string> text = this->text(key);
  if (text.ok() && has_nul(*text)) return nul_in_path(key);
  return text;
}

// An absent or null value skips the NUL check and stays an empty optional.
Result<std::optional<std::string>> ArgReader::optional_path(const char* key) const {
  Result<std::optional<std::string>> text = optional_text(key);
  if (text.ok() && *text && has_nul(**text)) return nul_in_path(key);
  return text;
}

// One NUL in any element rejects the whole list, and the error names the key, not the element's
// position.
Result<std::vector<std::string>> ArgReader::path_list(const char* key) const {
  Result<std::vector<std::string>> list = text_list(key);
  if (list.ok() && std::any_of(list->begin(), list->end(), has_nul)) return nul_in_path(key);
  return list;
}

Result<bool> ArgReader::boolean(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_boolean()) return wrong(key, *v, "a boolean");
  return v->get<bool>();
}

// Each element must be an integer of either signedness with a value of at least 0; floats such as
// 1.0 are refused. For [0, 3, -1] the reader stops at -1 with invalid type: integer `-1`, expected
// a non-negative integer, and returns none of the earlier values.
Result<std::vector<uint64_t>> ArgReader::index_list(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return wrong(key, *v, "a list of non-negative integers");
  std::vector<uint64_t> out;
  out.reserve(v->size());
  for (const nlohmann::json& item : *v) {
    if (item.is_number_unsigned()) {
      out.push_back(item.get<uint64_t>());
    } else if (item.is_number_integer() && item.get<int64_t>() >= 0) {
      out.push_back(static_cast<uint64_t>(item.get<int64_t>()));
    } else {
      return wrong(key, item, "a non-negative integer");
    }
  }
  return out;
}

Result<std::vector<std::string>> ArgReader::text_list(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_array()) return wrong(key, *v, "a list of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const nlohmann::json& item : *v) {
    if (!item.is_string()) return wrong(key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Only the gpu member is read and any other member is ignored. A missing or null gpu leaves the
// Settings default in place.
Result<Settings> ArgReader::settings_record(const char* key) const {
  const nlohmann::json* v = find(key);
  if (!v) return missing(key);
  if (!v->is_object()) return wrong(key, *v, "a settings object");
  Settings settings;
  if (auto it = v->find("gpu"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) return wrong(key, *it, "a string or null for gpu");
    settings.gpu = it->get<std::string>();
  }
  return settings;
}

const nlohmann::json* ArgReader::find(const char* key) const { return json_member(args_, key); }
// Every failure goes through here. For key path of command open_image the text begins invalid args
// `path` for command `open_image`: and the reason follows.
Status ArgReader::fail(const char* key, const std::string& reason) const {
  return Status::invalid_argument("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                                  "`: " + reason);
}

// The command name therefore appears twice in a missing-key failure: once in the prefix from fail
// and once in this reason.
Status ArgReader::missing(const char* key) const {
  return fail(key, "command " + std::string(command_) + " missing required key " + key);
}

Status ArgReader::wrong(const char* key, const nlohmann::json& found, const char* expected) const {
  return fail(key, "invalid type: " + describe(found) + ", expected " + expected);
}

Status ArgReader::nul_in_path(const char* key) const { return fail(key, "a path must not contain a NUL character"); }

}  // namespace spotra
