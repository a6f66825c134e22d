// FileOps: the handful of system calls an atomic file write makes (open, write, fchmod, fsync,
// close, rename, unlink), behind an interface so that tests can make any one of them fail
// (common/testing/faulty_file_ops.h). Each method behaves like the system call of the same name:
// it returns what the call returns and, on failure, leaves the error in errno. Paths are the
// system's own (bytes on Linux, UTF-16 on Windows, where the C runtime's wide calls stand in, files
// are binary and not inherited, fchmod changes nothing and rename replaces an existing file).
//
// Thread safety: the system implementation is stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace spotra {

// A character of the system's own paths.
using NativePathChar = std::filesystem::path::value_type;

class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;
  virtual ~FileOps() = default;

  virtual int open(const NativePathChar* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const NativePathChar* from, const NativePathChar* to) = 0;
  virtual int unlink(const NativePathChar* path) = 0;
};

// The real system calls.
FileOps& system_file_ops();

}  // namespace spotra
