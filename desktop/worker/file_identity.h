// The identity of the file at a path (common/file_identity.h, links followed), so that exports and
// batch runs can keep from writing over the image the worker has open.
//
// Thread safety: stateless functions.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/file_identity.h"

namespace spotra {

// The identity of the file at `path`; nothing when it does not exist or cannot be looked at.
inline std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace spotra
