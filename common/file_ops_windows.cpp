// Windows form of the system calls: the C runtime's wide-character calls (files binary and not
// inherited) on the folder's path joined with the name, _commit for fsync, MoveFileExW for a rename
// that replaces an existing file (the C runtime's rename refuses one). Windows files have no
// permission bits: fchmod changes nothing.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "common/file_ops.h"

namespace spotra {
namespace {

constexpr size_t MAX_IO = size_t{1} << 30;

// The errno value for the system error codes a rename gives.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// The path of `name` in `folder`.
std::filesystem::path in_folder(FolderRef folder, const NativePathChar* name) {
  return folder.path ? *folder.path / name : std::filesystem::path(name);
}

class SystemFileOps final : public FileOps {
 public:
  int open(FolderRef folder, const NativePathChar* name, int flags, mode_t mode) override {
    const std::filesystem::path path = in_folder(folder, name);
    int fd = -1;
    const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
    const errno_t err = ::_wsopen_s(&fd, path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, pmode);
    if (err != 0) {
      errno = err;
      return -1;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return ::_write(fd, data, static_cast<unsigned>(std::min(size, MAX_IO)));
  }
  int fchmod(int, mode_t) override { return 0; }
  int fsync(int fd) override { return ::_commit(fd); }
  int close(int fd) override { return ::_close(fd); }
  int rename(FolderRef folder, const NativePathChar* from_name, const NativePathChar* to_name) override {
    const std::filesystem::path from = in_folder(folder, from_name), to = in_folder(folder, to_name);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    const DWORD err = ::GetLastError();
    // A folder in the way is refused as access denied; say what it is, as rename(2) does.
    const DWORD target = ::GetFileAttributesW(to.c_str());
    const bool folder_in_way = target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0;
    errno = err == ERROR_ACCESS_DENIED && folder_in_way ? EISDIR : errno_of(err);
    return -1;
  }
  int unlink(FolderRef folder, const NativePathChar* name) override {
    return ::_wunlink(in_folder(folder, name).c_str());
  }
};

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace spotra
