// FileIdentity: which file an entry of the file system is (device and file number), so that a file
// can be recognised again under any spelling of its path, through a link, or after it was renamed.
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>

namespace spotra {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace spotra
