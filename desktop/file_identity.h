// FileIdentity: which file a path names (device and inode, links followed), so that a file can be
// recognised again under any spelling of its path, or after it was renamed. Used to keep exports
// and batch runs from writing over the image the worker has open.
//
// Thread safety: plain values and a stateless function.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

namespace spotra {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path`; nothing when it does not exist or cannot be looked at.
inline std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

// True when `path` names the file `identity` was taken from.
inline bool is_same_file(const std::filesystem::path& path, const std::optional<FileIdentity>& identity) {
  if (!identity) return false;
  const auto other = file_identity(path);
  return other && *other == *identity;
}

}  // namespace spotra
