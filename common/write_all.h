// Writing a whole buffer to a file descriptor, the one loop of the programs that does it.
//
// Thread safety: thread-safe; calls on the same descriptor from several threads interleave their
// bytes.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"

namespace spotra {

// Writes all `size` bytes at `data` to the open descriptor `fd`, retrying a write that a signal
// interrupted. Ok once every byte is written; otherwise the system's error of the failed write
// (os_error_status), or the I/O error "failed to write whole buffer" when a write takes no bytes.
// The bytes written before a failure stay written.
Status write_all(int fd, const void* data, size_t size);

inline Status write_all(int fd, std::string_view bytes) { return write_all(fd, bytes.data(), bytes.size()); }

}  // namespace spotra
