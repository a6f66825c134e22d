// FileOps: the handful of system calls an atomic file write makes (open, write, fchmod, fsync,
// close, rename, unlink), behind an interface so that tests can make any one of them fail
// (common/testing/faulty_file_ops.h). Each method behaves like the system call of the same name:
// it returns what the call returns and, on failure, leaves the error in errno.
//
// Thread safety: the system implementation is stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace spotra {

class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;
  virtual ~FileOps() = default;

  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
};

// The real system calls.
FileOps& system_file_ops();

}  // namespace spotra
