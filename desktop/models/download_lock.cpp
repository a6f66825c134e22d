// The model folder's download lock.
#include "desktop/models/download_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.h"

namespace spotra {

namespace {

Status lock_error(int err) {
  return Status::io_error("cannot lock the model download: " + os_error_status(err).message());
}

}  // namespace

DownloadLock::~DownloadLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor of the open file releases the flock
}

Status DownloadLock::acquire(int folder) {
  // A few rounds: each one that fails to lock the file now at the name (because a link or a
  // strange file was there, or the name changed between the open and the lock) starts again.
  for (int round = 0; round < 4; ++round) {
    // O_NONBLOCK: a named pipe put at the name must not block the open.
    const int fd = ::openat(folder, FILE_NAME, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      if (err != ELOOP) return lock_error(err);
      // A link at the name (O_NOFOLLOW): removed, never followed, and a file of our own made.
      if (::unlinkat(folder, FILE_NAME, 0) != 0 && errno != ENOENT) return lock_error(errno);
      continue;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      const int err = errno;
      ::close(fd);
      return lock_error(err);
    }
    if (!S_ISREG(opened.st_mode)) {
      ::close(fd);
      if (::unlinkat(folder, FILE_NAME, 0) != 0 && errno != ENOENT) return lock_error(errno);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Status::error(DOWNLOAD_RUNNING);
      return lock_error(err);
    }
    // Locked, but only a file still at the name guards the folder: another run may have removed
    // it (taking it for a damaged one) between our open and our lock.
    struct stat named {};
    if (::fstatat(folder, FILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino) {
      fd_ = fd;
      return Status();
    }
    ::close(fd);
  }
  return Status::io_error(std::string("cannot lock the model download: ") + FILE_NAME + " keeps being replaced");
}

}  // namespace spotra
