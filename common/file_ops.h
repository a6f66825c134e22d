// FileOps: the handful of system calls an atomic file write makes (open, write, fchmod, fsync,
// close, rename, unlink), behind an interface so that tests can make any one of them fail
// (common/testing/faulty_file_ops.h). Each method behaves like the system call of the same name:
// it returns what the call returns and, on failure, leaves the error in errno.
//
// Files are named inside a folder that is held open (FolderRef): on Linux the calls are openat,
// renameat and unlinkat on the folder's descriptor, so a folder renamed or swapped for a link
// after it was opened is never written through. On Windows, whose C runtime names files by path
// only, the name is joined to the folder's path and the C runtime's wide calls stand in (files are
// binary and not inherited, fchmod changes nothing and rename replaces an existing file); the
// folder is kept from being renamed or removed while it is held open (output_folder.h).
//
// Thread safety: the system implementation is stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace spotra {

// A character of the system's own paths.
using NativePathChar = std::filesystem::path::value_type;

// A folder held open, as the system calls below name files in it.
struct FolderRef {
  int fd = -1;                                  // Linux: the folder's descriptor
  const std::filesystem::path* path = nullptr;  // the folder's path as given (Windows names files by it)
};

class FileOps {
 public:
  FileOps() = default;
  FileOps(const FileOps&) = delete;
  FileOps& operator=(const FileOps&) = delete;
  virtual ~FileOps() = default;

  // `name` is one file name inside `folder`.
  virtual int open(FolderRef folder, const NativePathChar* name, int flags, mode_t mode) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fsync(int fd) = 0;
  virtual int close(int fd) = 0;
  virtual int rename(FolderRef folder, const NativePathChar* from, const NativePathChar* to) = 0;
  virtual int unlink(FolderRef folder, const NativePathChar* name) = 0;
};

// The real system calls.
FileOps& system_file_ops();

}  // namespace spotra
