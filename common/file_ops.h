// FileOps: the handful of system calls an atomic file write makes (open, write, fchmod, fsync,
// close, rename, unlink, and the opening and placing of a file the system removes unless it is
// placed), behind an interface so that tests can make any one of them fail
// (common/testing/faulty_file_ops.h). Each method behaves like the system call of the same name:
// it returns what the call returns and, on failure, leaves the error in errno and in last_error().
//
// Files are named inside a folder that is held open (FolderRef): on Linux the calls are openat,
// renameat and unlinkat on the folder's descriptor, so a folder renamed or swapped for a link
// after it was opened is never written through. On Windows the name is joined to the folder's path
// and the system's own file calls stand in, on handles that C runtime descriptors carry (files are
// not inherited, fchmod changes nothing, rename replaces an existing file, and last_error() is the
// Windows error code of the failing call); the folder is kept from being renamed or removed while
// it is held open (output_folder.h).
//
// Thread safety: the system implementation is stateless and safe from any thread.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <system_error>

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

  // Opens a new file for writing in `folder` that the system removes when it is closed, or when
  // the process ends however it ends, unless place() has given it its final name. Linux: an
  // unnamed file (O_TMPFILE) with `mode` less the umask; `temp` is not used. Windows: the file
  // `temp` (a new name), created and marked for deletion. Fails with EOPNOTSUPP where the file
  // system or the system cannot make such a file (the caller then writes under a temporary name).
  virtual int open_temporary(FolderRef folder, const NativePathChar* temp, mode_t mode) = 0;
  // Gives the file `fd` that open_temporary() opened the name `name` in `folder`, replacing any
  // file there (a link there is replaced, never followed); it then stays when closed. Linux: the
  // file is linked straight to `name` when that name is free, else linked as `temp` and renamed
  // over `name` (`temp` is removed again when that fails). Windows: the deletion mark is cleared
  // and the file renamed by its handle from `temp` to `name`; a failure marks it again.
  virtual int place(int fd, FolderRef folder, const NativePathChar* temp, const NativePathChar* name) = 0;

  // The error of this thread's last failed call as the system reported it, for the error text:
  // errno's value by default; the system's own code (std::system_category) where the system's
  // calls report something else, errno then holding the nearest C library value for callers that
  // test it (EEXIST, EINTR). Read right after the failing call.
  virtual std::error_code last_error() const { return std::error_code(errno, std::generic_category()); }
};

// The real system calls.
FileOps& system_file_ops();

}  // namespace spotra
