/*
 * Resolves the per-user folders and the folders found from the running executable. Each base
 * folder comes from base_dir with a Windows variable, an XDG variable, a fallback under HOME and a
 * kind name for the error text. The application folders join APP_IDENTIFIER onto these.
 */
#include "common/folders.h"

#include "common/folders_platform.h"
#include "common/path_util.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

// A failed base passes through unchanged, keeping its own error.
Result<fs::path> join_app(Result<fs::path> base) {
  if (!base.ok()) return base;
  return *base / APP_IDENTIFIER;
}

}  // namespace

std::optional<fs::path> absolute_env_path(const Environment& env, const std::string& name) {
  auto v = env.get(name);
  // Unset and empty both give nothing, so an empty variable falls through to the next choice.
  if (!v || v->empty()) return std::nullopt;
  fs::path p = path_from_utf8(*v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> local_data_dir(const Environment& env) {
  return base_dir(env, "LOCALAPPDATA", "XDG_DATA_HOME", ".local/share", "local data");
}
Result<fs::path> roaming_dir(const Environment& env) {
  return base_dir(env, "APPDATA", "XDG_CONFIG_HOME", ".config", "roaming data");
}
Result<fs::path> cache_dir(const Environment& env) {
  return base_dir(env, "LOCALAPPDATA", "XDG_CACHE_HOME", ".cache", "cache");
}

Result<fs::path> app_local_data_dir(const Environment& env) { return join_app(local_data_dir(env)); }
Result<fs::path> app_config_dir(const Environment& env) { return join_app(roaming_dir(env)); }
Result<fs::path> app_cache_dir(const Environment& env) { return join_app(cache_dir(env)); }

Result<fs::path> executable_dir() {
  auto exe = executable_path();
  if (!exe.ok()) return exe;
  return exe->parent_path();
}

std::optional<fs::path> development_model_dir(const fs::path& executable) {
  if (!executable.is_absolute()) return std::nullopt;
  // Attributes with links followed; an error of any kind counts as absent.
  auto kind = [](const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // Any error counts as not_found, so both is_file and is_folder then say no.
    return ec ? fs::file_type::not_found : st.type();
  };
  auto is_folder = [&](const fs::path& p) { return kind(p) == fs::file_type::directory; };
  auto is_file = [&](const fs::path& p) {
    const fs::file_type t = kind(p);
    // Any existing non-folder counts, a named pipe or device included.
    return t != fs::file_type::not_found && t != fs::file_type::none && t != fs::file_type::directory;
  };
  fs::path dir = executable.parent_path();
  for (;;) {
    if (is_file(dir / "CMakeLists.txt") && is_folder(dir / "engine")) return dir / "spike" / "sam3-onnx" / "models";
    // From /p/build/app the loop looks at /p/build, /p, then /, and stops after /, whose parent is
    // itself.
    if (!dir.has_relative_path()) return std::nullopt;  // the root was looked at
    dir = dir.parent_path();
  }
}

}  // namespace spotra
