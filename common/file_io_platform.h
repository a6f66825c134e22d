// The system-specific pieces under file_io.cpp's shared code, one form per system
// (file_io_posix.cpp, file_io_windows.cpp). Internal to spotra-common.
// Thread safety: the functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/file_ops.h"
#include "common/result.h"

namespace spotra::file_io_platform {

// The open flags of an atomic write's temporary file: write only, created here and now (exclusive,
// never through a link), not inherited by child processes.
extern const int TEMP_FILE_FLAGS;

// The longest file name the file system takes, in units of the system's paths.
extern const size_t NAME_LIMIT;

// The error a file name longer than NAME_LIMIT gets: ENAMETOOLONG on Linux, the system's
// ERROR_FILENAME_EXCED_RANGE on Windows.
std::error_code name_too_long_error();

// The permission bits of the file `name` in `folder` (links followed); nothing when there is no file
// there or the system keeps no such bits.
Result<std::optional<mode_t>> permission_bits(FolderRef folder, const std::filesystem::path& name);

}  // namespace spotra::file_io_platform
