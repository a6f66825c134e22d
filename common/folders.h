// Per-user folders and the running executable's own folder.
//
// The Linux layer in place of the Windows folders:
//   local data  = LOCALAPPDATA when set and absolute, else XDG_DATA_HOME (absolute), else
//                 $HOME/.local/share
//   roaming     = APPDATA when set and absolute, else XDG_CONFIG_HOME (absolute), else $HOME/.config
//   cache       = LOCALAPPDATA when set and absolute, else XDG_CACHE_HOME (absolute), else $HOME/.cache
// An empty or relative value counts as unset (a relative folder would put files into whatever the
// current folder is). The application's folders are these joined with APP_IDENTIFIER:
//   app_config_dir     roaming/com.korvane.spotra      settings.json
//   app_local_data_dir local data/com.korvane.spotra   models/sam3 (the default model folder)
//   app_cache_dir      cache/com.korvane.spotra        view/ (preview images)
// Claude Desktop's configuration lives in roaming_dir()/Claude.
//
// The variables are read through an Environment (common/environment.h). Nothing here creates a
// folder.
// Thread safety: the free functions are thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/app_identity.h"
#include "common/environment.h"
#include "common/result.h"

namespace spotra {

// The value of `name` when it is set to an absolute path; nothing when unset, empty or relative.
std::optional<std::filesystem::path> absolute_env_path(const Environment& env, const std::string& name);

// The base folders. Fail (NotFound, "cannot resolve the {kind} folder: HOME is not set") when
// neither the variables nor an absolute HOME give a folder.
Result<std::filesystem::path> local_data_dir(const Environment& env);
Result<std::filesystem::path> roaming_dir(const Environment& env);
Result<std::filesystem::path> cache_dir(const Environment& env);

// The base folders joined with APP_IDENTIFIER.
Result<std::filesystem::path> app_local_data_dir(const Environment& env);
Result<std::filesystem::path> app_config_dir(const Environment& env);
Result<std::filesystem::path> app_cache_dir(const Environment& env);

// The full path of the running executable (/proc/self/exe), and the folder that holds it.
// Fail with the system's text when the path cannot be read.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// The model folder of a development tree that holds `executable` (a build folder inside the
// project): walking up from the executable's folder, the first folder holding both CMakeLists.txt
// (a file) and engine/ (a folder) is the project root, and the result is its
// spike/sam3-onnx/models, whether or not that exists. Nothing when no folder above is a project
// root or `executable` is not absolute. Links are followed; an unreadable entry counts as absent.
std::optional<std::filesystem::path> development_model_dir(const std::filesystem::path& executable);

}  // namespace spotra
