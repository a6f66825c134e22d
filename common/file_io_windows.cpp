// Windows form of file_io.cpp: the C runtime's wide-character calls in binary mode, and
// MoveFileExW for the replacing rename (the C runtime's rename refuses an existing target).
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>

#include "common/file_io.h"
#include "common/large_buffer.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

constexpr size_t NAME_LIMIT = 255;  // UTF-16 units in one path component
constexpr unsigned MAX_IO = 1u << 30;

// The errno value for a Win32 error code of the calls used here.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  int fd = -1;
  if (::_wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0) != 0) {
    // The C runtime reports a folder as EACCES; say what it is.
    const int err = errno;
    std::error_code ec;
    if (fs::is_directory(path, ec)) return os_error_status(EISDIR);
    return os_error_status(err);
  }
  InputFile file(fd);
  struct _stat64 st;
  if (::_fstat64(fd, &st) != 0) return os_error_status(errno);
  if ((st.st_mode & _S_IFMT) == _S_IFDIR) return os_error_status(EISDIR);
  return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<std::vector<uint8_t>> InputFile::read_all(size_t max_bytes, const char* too_large_message) {
  struct _stat64 st;
  if (::_fstat64(fd_, &st) != 0) return os_error_status(errno);
  std::vector<uint8_t> data;
  size_t capacity = (st.st_mode & _S_IFMT) == _S_IFREG && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 65536;
  size_t used = 0;
  resize_large(data, capacity);
  for (;;) {
    if (used == data.size()) data.resize(data.size() + std::max<size_t>(65536, data.size() / 2));
    const unsigned want = static_cast<unsigned>(std::min<size_t>(data.size() - used, MAX_IO));
    const int n = ::_read(fd_, data.data() + used, want);
    if (n < 0) return os_error_status(errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used > max_bytes) return Status::error(too_large_message);
  }
  data.resize(used);
  return data;
}

Result<std::vector<uint8_t>> read_file(const fs::path& path) {
  auto file = InputFile::open(path);
  if (!file.ok()) return file.status();
  return file->read_all();
}

namespace {

std::wstring random_suffix() {
  static constexpr wchar_t ALPHABET[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::wstring out(6, L' ');
  for (wchar_t& c : out) c = ALPHABET[rng() % (sizeof ALPHABET / sizeof(wchar_t) - 1)];
  return out;
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
  const fs::path dir = path.parent_path();
  std::wstring name = path.filename().native();
  constexpr size_t TEMP_EXTRA = std::char_traits<char>::length("..tmp-XXXXXX");
  if (name.size() + TEMP_EXTRA > NAME_LIMIT) name.resize(NAME_LIMIT - TEMP_EXTRA);
  std::wstring tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = (dir / (L"." + name + L".tmp-" + random_suffix())).native();
    if (::_wsopen_s(&fd, tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                    _S_IREAD | _S_IWRITE) != 0) {
      fd = -1;
      if (errno != EEXIST || attempt == 99) return os_error_status(errno);
    }
  }
  auto fail = [&](int err) {
    if (fd >= 0) ::_close(fd);
    ::_wunlink(tmp.c_str());
    return os_error_status(err);
  };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const int n = ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(left, MAX_IO)));
    if (n < 0) return fail(errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::_commit(fd) != 0) return fail(errno);
  const int closed = ::_close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(errno_of(::GetLastError()));
  }
  return Status();
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  return write_file_atomically(path,
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace spotra
