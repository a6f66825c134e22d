// The desktop program's one user setting, kept in settings.json in the application configuration
// folder: whether inference may use the GPU.
//
// Thread safety: the functions keep no state; concurrent saves of the same file are not ordered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/host/app_services.h"

namespace spotra {

struct Settings {
  // Stored exactly as the page gave it ("auto" or "off"); only the exact text "off" selects the
  // CPU. Absent by default.
  std::optional<std::string> gpu;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// settings.json in the application configuration folder, or nothing when that folder cannot be
// resolved. Creates nothing.
std::optional<std::filesystem::path> settings_path(const AppServices& services);

// The stored settings; the defaults (gpu absent) when the folder cannot be resolved, the file
// cannot be read, or it does not hold valid settings JSON. Writes and reports nothing.
Settings load_settings(const AppServices& services);

// Writes settings.json, creating its folder when missing. The file is replaced whole (written to
// a temporary file beside it, flushed to disk, renamed over it), so a failure never leaves a cut
// file. Fails with "cannot resolve the app config directory" or the system's text of the error.
Status save_settings(const AppServices& services, const Settings& settings);

// Reads the bytes of a settings file: one JSON object, optionally surrounded by spaces, tabs, line
// feeds and carriage returns; `gpu` a string or null or missing, named at most once; other keys
// ignored (but well-formed, without a NUL byte and nested at most JSON_MAX_NESTING deep, which is
// tested before anything is built). Nothing for anything else, a byte-order mark included.
std::optional<Settings> parse_settings(std::string_view bytes);

// The file's text: {"gpu": value} pretty-printed with a two-space indent, no final line feed.
std::string settings_file_text(const Settings& settings);

}  // namespace spotra
