// Windows form of the file helpers' system calls: the system's own file calls (CreateFileW,
// ReadFile, SetFilePointerEx, GetFileSizeEx) on a handle that a C runtime descriptor carries, not
// inherited by child processes. Failures carry the Windows error code of the failing call.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "common/file_io.h"
#include "common/file_io_platform.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

constexpr DWORD MAX_IO = DWORD{1} << 30;

Status system_error_status(DWORD code) {
  return os_error_status(std::error_code(static_cast<int>(code), std::system_category()));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Ok for a file on a disk; the refusal for anything else ("NUL" and "CON" are character devices).
Status disk_file_only(HANDLE h) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_DISK:
      return Status();
    case FILE_TYPE_CHAR:
      return Status::io_error("not a regular file (a character device)");
    case FILE_TYPE_PIPE:
      return Status::io_error("not a regular file (a named pipe)");
    default:
      return Status::io_error("not a regular file (a special file)");
  }
}

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  // Others may go on reading, writing and deleting the file while it is open. A folder is refused
  // by the open itself (access denied).
  if (path.native().find(L'\0') != std::wstring::npos) return system_error_status(ERROR_INVALID_NAME);
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return system_error_status(::GetLastError());
  if (Status s = disk_file_only(h); !s.ok()) {
    ::CloseHandle(h);
    return s;
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(h, &size)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return system_error_status(err);
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return system_error_status(ERROR_TOO_MANY_OPEN_FILES);
  }
  return InputFile(fd, static_cast<uint64_t>(size.QuadPart));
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
  DWORD got = 0;
  if (!::ReadFile(handle_of(fd_), out, n < MAX_IO ? static_cast<DWORD>(n) : MAX_IO, &got, nullptr)) {
    return system_error_status(::GetLastError());
  }
  return static_cast<size_t>(got);
}

Status InputFile::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return system_error_status(ERROR_NEGATIVE_SEEK);
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(fd_), to, nullptr, FILE_BEGIN)) return system_error_status(::GetLastError());
  return Status();
}

Result<uint64_t> InputFile::bytes_left() const {
  LARGE_INTEGER size, here, zero;
  zero.QuadPart = 0;
  const HANDLE h = handle_of(fd_);
  if (!::GetFileSizeEx(h, &size)) return system_error_status(::GetLastError());
  if (!::SetFilePointerEx(h, zero, &here, FILE_CURRENT)) return system_error_status(::GetLastError());
  return size.QuadPart > here.QuadPart ? static_cast<uint64_t>(size.QuadPart - here.QuadPart) : 0;
}

namespace file_io_platform {

const int TEMP_FILE_FLAGS = _O_WRONLY | _O_CREAT | _O_EXCL | _O_NOINHERIT;
const size_t NAME_LIMIT = 255;  // UTF-16 units in one path component

std::error_code name_too_long_error() { return std::error_code(ERROR_FILENAME_EXCED_RANGE, std::system_category()); }

// Windows files carry no permission bits to keep (a new file gets its folder's access rules).
Result<std::optional<mode_t>> permission_bits(FolderRef, const fs::path&) { return std::optional<mode_t>(); }

}  // namespace file_io_platform
}  // namespace spotra
