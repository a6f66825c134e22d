// Windows form of the file helpers' system calls: the C runtime's wide-character calls on
// descriptors in binary mode, not inherited by child processes.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "common/file_io.h"
#include "common/file_io_platform.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_IO = size_t{1} << 30;

// Ok for a regular file; the refusal for anything else ("NUL" and "CON" are character devices).
Status regular_file_only(unsigned mode) {
  switch (mode & _S_IFMT) {
    case _S_IFREG:
      return Status();
    case _S_IFDIR:
      return os_error_status(EISDIR);
    case _S_IFCHR:
      return Status::io_error("not a regular file (a character device)");
    case _S_IFIFO:
      return Status::io_error("not a regular file (a named pipe)");
    default:
      return Status::io_error("not a regular file (a special file)");
  }
}

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  int fd = -1;
  if (const errno_t err = ::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
      err != 0) {
    // The C runtime reports a folder as EACCES; say what it is.
    std::error_code ec;
    if (fs::is_directory(path, ec)) return os_error_status(EISDIR);
    return os_error_status(err);
  }
  InputFile file(fd, 0);
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return os_error_status(errno);
  if (Status s = regular_file_only(st.st_mode); !s.ok()) return s;
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<size_t> InputFile::read_some(void* out, size_t n) {
  const int got = ::_read(fd_, out, static_cast<unsigned>(std::min(n, MAX_IO)));
  if (got < 0) return os_error_status(errno);
  return static_cast<size_t>(got);
}

Status InputFile::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(LLONG_MAX)) return os_error_status(EINVAL);
  if (::_lseeki64(fd_, static_cast<long long>(offset), SEEK_SET) < 0) return os_error_status(errno);
  return Status();
}

Result<uint64_t> InputFile::bytes_left() const {
  struct _stat64 st;
  if (::_fstat64(fd_, &st) != 0) return os_error_status(errno);
  const long long here = ::_telli64(fd_);
  return here >= 0 && st.st_size > here ? static_cast<uint64_t>(st.st_size - here) : 0;
}

namespace file_io_platform {

const int TEMP_FILE_FLAGS = _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT;
const size_t NAME_LIMIT = 255;  // UTF-16 units in one path component

// Windows files carry no permission bits to keep (a new file gets its folder's access rules).
Result<std::optional<mode_t>> permission_bits(FolderRef, const fs::path&) { return std::optional<mode_t>(); }

}  // namespace file_io_platform
}  // namespace spotra
