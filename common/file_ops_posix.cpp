#include "common/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace spotra {
namespace {

class SystemFileOps final : public FileOps {
 public:
  int open(FolderRef folder, const NativePathChar* name, int flags, mode_t mode) override {
    return ::openat(folder.fd, name, flags, mode);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
  int fsync(int fd) override { return ::fsync(fd); }
  int close(int fd) override { return ::close(fd); }
  int rename(FolderRef folder, const NativePathChar* from, const NativePathChar* to) override {
    return ::renameat(folder.fd, from, folder.fd, to);
  }
  int unlink(FolderRef folder, const NativePathChar* name) override { return ::unlinkat(folder.fd, name, 0); }

  int open_temporary(FolderRef folder, const NativePathChar*, mode_t mode) override {
    // The file is named later through /proc/self/fd (linkat's AT_EMPTY_PATH needs a capability
    // users lack); without /proc there is no way to name it, so none is made.
    static const bool can_name = ::access("/proc/self/fd", X_OK) == 0;
    if (!can_name) {
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = ::openat(folder.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Kernels before O_TMPFILE see a folder opened for writing (EISDIR); some file systems answer
    // EINVAL instead of EOPNOTSUPP.
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
  }

  int place(int fd, FolderRef folder, const NativePathChar* temp, const NativePathChar* name) override {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, folder.fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != EEXIST) return -1;
    // linkat never replaces: the file is linked beside the old one and renamed over it. Only in
    // the moment between the two calls does the file have a name that a kill would leave behind.
    if (::linkat(AT_FDCWD, self, folder.fd, temp, AT_SYMLINK_FOLLOW) != 0) return -1;
    if (::renameat(folder.fd, temp, folder.fd, name) == 0) return 0;
    const int err = errno;
    ::unlinkat(folder.fd, temp, 0);
    errno = err;
    return -1;
  }
};

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace spotra
