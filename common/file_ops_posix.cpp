#include "common/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
};

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace spotra
