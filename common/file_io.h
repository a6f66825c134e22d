// Whole-file reads and atomic whole-file writes.
//
// Errors carry the operating system's own text, e.g. "Permission denied (os error 13)"
// (os_error.h); a missing file is NotFound, every other failure IoError.
// Thread safety: safe to call from several threads; two writers of the same path race as
// renames do (the last one wins, neither file is ever half written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace spotra {

// The whole content of the file at `path`.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file in the same folder as `path`, flushes it to the disk
// (fsync), then renames it over `path`. On any failure the temporary file is removed and `path`
// is left as it was. The folder must exist. The new file gets mode 0666 minus the umask.
Status write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);
Status write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace spotra
