// settings.json: location, strict reading, whole-file replacement on save.
#include "desktop/user_files/settings_file.h"

#include <new>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/json.h"
#include "common/path_util.h"

namespace spotra {

std::optional<std::filesystem::path> settings_path(const AppServices& services) {
  auto dir = services.app_config_dir();
  if (!dir.ok()) return std::nullopt;
  return *dir / "settings.json";
}

std::optional<Settings> parse_settings(std::string_view bytes) {
  // The JSON reader skips a byte-order mark on its own; the file format does not allow one.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
      static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF) {
    return std::nullopt;
  }
  // A NUL byte (which the JSON reader would take for the end of its input, so that "{}\0junk"
  // passed) or nesting too deep to build: not settings, and nothing is built.
  if (!check_json_text(bytes).ok()) return std::nullopt;
  int gpu_keys = 0;
  auto count_gpu = [&gpu_keys](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        parsed.get_ref<const std::string&>() == "gpu") {
      ++gpu_keys;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(bytes.begin(), bytes.end(), count_gpu, /*allow_exceptions=*/false);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (doc.is_discarded() || !doc.is_object() || gpu_keys > 1) return std::nullopt;
  Settings settings;
  if (auto it = doc.find("gpu"); it != doc.end()) {
    if (it->is_string()) {
      settings.gpu = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  return settings;
}

std::string settings_file_text(const Settings& settings) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["gpu"] = json_optional<nlohmann::ordered_json>(settings.gpu);
  return dump_pretty(doc);
}

Settings load_settings(const AppServices& services) {
  const auto path = settings_path(services);
  if (!path) return {};
  auto bytes = read_file(*path);
  if (!bytes.ok()) return {};
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parse_settings(text).value_or(Settings{});
}

Status save_settings(const AppServices& services, const Settings& settings) {
  const auto path = settings_path(services);
  if (!path) return Status::error("cannot resolve the app config directory");
  if (Status made = ensure_directories(path->parent_path()); !made.ok()) return made;
  return write_file_atomically(*path, settings_file_text(settings));
}

}  // namespace spotra
