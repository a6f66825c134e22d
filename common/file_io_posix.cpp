// Linux form of the file helpers' system calls: stat/open/read/lseek on descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>

#include "common/file_io.h"
#include "common/file_io_platform.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

// Ok for a regular file; the refusal for anything else. Folders keep the system's own text.
Status regular_file_only(mode_t mode) {
  if (S_ISREG(mode)) return Status();
  if (S_ISDIR(mode)) return os_error_status(EISDIR);
  const char* kind = S_ISFIFO(mode)   ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return Status::io_error(std::string("not a regular file (") + kind + ")");
}

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  // The type is tested before the open: opening a named pipe waits for a writer, and opening a
  // device can have effects of its own. O_NONBLOCK covers an entry swapped for a pipe in between:
  // the open returns at once and the test on the open descriptor refuses it.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error_status(errno);
  if (Status s = regular_file_only(st.st_mode); !s.ok()) return s;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return os_error_status(errno);
  InputFile file(fd, 0);
  if (::fstat(fd, &st) != 0) return os_error_status(errno);
  if (Status s = regular_file_only(st.st_mode); !s.ok()) return s;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error_status(errno);
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> InputFile::read_some(void* out, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, out, std::min<size_t>(n, SSIZE_MAX));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return os_error_status(errno);
  }
}

Status InputFile::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return os_error_status(EINVAL);
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_error_status(errno);
  return Status();
}

Result<uint64_t> InputFile::bytes_left() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error_status(errno);
  const off_t here = ::lseek(fd_, 0, SEEK_CUR);
  return here >= 0 && st.st_size > here ? static_cast<uint64_t>(st.st_size - here) : 0;
}

namespace file_io_platform {

const int TEMP_FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
const size_t NAME_LIMIT = NAME_MAX;

std::error_code name_too_long_error() { return std::error_code(ENAMETOOLONG, std::generic_category()); }

Result<std::optional<mode_t>> permission_bits(FolderRef folder, const fs::path& name) {
  struct stat st;
  if (::fstatat(folder.fd, name.c_str(), &st, 0) == 0) return std::optional<mode_t>(st.st_mode & 07777);
  if (errno == ENOENT) return std::optional<mode_t>();
  return os_error_status(errno);
}

}  // namespace file_io_platform
}  // namespace spotra
