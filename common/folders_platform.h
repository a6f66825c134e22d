// The system-specific half of folders.h: where a base folder comes from when its variable gives
// none, the process environment, and the executable's path. folders_posix.cpp and
// folders_windows.cpp implement it. Internal to common/. Thread safety: as folders.h.
#pragma once

#include <filesystem>

#include "common/folders.h"

namespace spotra {

// `primary` (LOCALAPPDATA or APPDATA) when absolute; else, on Linux, the XDG variable `xdg` when
// absolute, else $HOME joined with `home_relative`; on Windows, the system's known folder for
// `primary`. `kind` names the folder in the error text.
Result<std::filesystem::path> base_dir(const Environment& env, const char* primary, const char* xdg,
                                       const char* home_relative, const char* kind);

}  // namespace spotra
