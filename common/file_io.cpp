#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>

#include "common/large_buffer.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor on every path.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error_status(errno);
  InputFile file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error_status(errno);
  if (S_ISDIR(st.st_mode)) return os_error_status(EISDIR);
  return file;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<uint8_t>> InputFile::read_all(size_t max_bytes, const char* too_large_message) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error_status(errno);
  std::vector<uint8_t> data;
  // Read straight into the buffer, sized from the file; keep going past that size if it grew.
  size_t capacity = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 65536;
  size_t used = 0;
  resize_large(data, capacity);
  for (;;) {
    if (used == data.size()) data.resize(data.size() + std::max<size_t>(65536, data.size() / 2));
    ssize_t n = ::read(fd_, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_status(errno);
    }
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

// Six random letters and digits for a temporary file name.
std::string random_suffix() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string out(6, ' ');
  for (char& c : out) c = ALPHABET[rng() % (sizeof ALPHABET - 1)];
  return out;
}

}  // namespace

Status write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::path dir = path.parent_path();
  // The temporary name is the final one with a dot before and a suffix after, cut short where it
  // would pass the file system's name limit (a final name near the limit must still be writable).
  std::string name = path.filename().native();
  constexpr size_t TEMP_EXTRA = std::char_traits<char>::length("..tmp-XXXXXX");
  if (name.size() + TEMP_EXTRA > NAME_MAX) name.resize(NAME_MAX - TEMP_EXTRA);
  // The temporary file is created with mode 0666 less the process umask, as an ordinary new file
  // would be (mkstemp's 0600 would need the umask read back, which means setting it for a moment
  // and racing every other thread that creates files).
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmpl = (dir / ("." + name + ".tmp-" + random_suffix())).native();
    fd = ::open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 99)) return os_error_status(errno);
  }
  FdCloser closer(fd);
  auto fail = [&](int err) {
    ::close(closer.release());
    ::unlink(tmpl.c_str());
    return os_error_status(err);
  };
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(closer.release()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error_status(err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return os_error_status(err);
  }
  return Status();
}

Status write_file_atomically(const fs::path& path, std::string_view text) {
  return write_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace spotra
