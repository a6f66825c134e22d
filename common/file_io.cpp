#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "common/file_ops.h"
#include "common/large_buffer.h"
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

Result<std::vector<uint8_t>> InputFile::read_all(size_t max_bytes, const char* too_large_message) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return os_error_status(errno);
  const off_t here = ::lseek(fd_, 0, SEEK_CUR);
  const uint64_t expected = here >= 0 && st.st_size > here ? static_cast<uint64_t>(st.st_size - here) : 0;
  if (expected > max_bytes) return Status::error(too_large_message);
  std::vector<uint8_t> data;
  // The expected size and one byte more: a read that fills that byte means the file grew.
  resize_large(data, static_cast<size_t>(expected) + 1);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(used + std::max<size_t>(65536, used / 2));
    auto got = read_some(data.data() + used, data.size() - used);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    used += *got;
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

Status write_file_atomically_with(const fs::path& path, const std::function<Status(const ByteWriter& write)>& produce,
                                  const AtomicWriteOptions& options) {
  FileOps& ops = options.ops ? *options.ops : system_file_ops();
  fs::path dir = path.parent_path();
  // The mode to carry over, read before anything is created: the new file must never be more
  // readable than the one it replaces, not even while it is being written.
  std::optional<mode_t> kept_mode;
  if (options.keep_mode) {
    struct stat old;
    if (::stat(path.c_str(), &old) == 0) {
      kept_mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
      return os_error_status(errno);
    }
  }
  // The temporary name is the final one with a dot before and a suffix after, cut short where it
  // would pass the file system's name limit (a final name near the limit must still be writable).
  std::string name = path.filename().native();
  constexpr size_t TEMP_EXTRA = std::char_traits<char>::length("..tmp-XXXXXX");
  if (name.size() + TEMP_EXTRA > NAME_MAX) name.resize(NAME_MAX - TEMP_EXTRA);
  // The temporary file is created with mode 0666 less the process umask, as an ordinary new file
  // would be (mkstemp's 0600 would need the umask read back, which means setting it for a moment
  // and racing every other thread that creates files). A kept mode starts from 0600 and is set
  // exactly with fchmod before the first byte is written.
  const mode_t create_mode = kept_mode ? 0600 : 0666;
  std::string tmpl;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmpl = (dir / ("." + name + ".tmp-" + random_suffix())).native();
    fd = ops.open(tmpl.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && (errno != EEXIST || attempt == 99)) return os_error_status(errno);
  }
  // Every failure from here closes the descriptor (when still open) and removes the temporary file.
  bool open = true;
  auto fail = [&](int err) {
    if (open) ops.close(fd);
    ops.unlink(tmpl.c_str());
    return os_error_status(err);
  };
  if (kept_mode && ops.fchmod(fd, *kept_mode) != 0) return fail(errno);
  int write_errno = 0;
  const ByteWriter write = [&](std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ops.write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return os_error_status(write_errno);
      }
      if (n == 0) {
        write_errno = EIO;
        return os_error_status(write_errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return Status();
  };
  Status produced;
  try {
    produced = produce(write);
  } catch (...) {
    (void)fail(0);
    throw;
  }
  if (write_errno != 0) return fail(write_errno);
  if (!produced.ok()) {
    (void)fail(0);
    return produced;
  }
  if (ops.fsync(fd) != 0) return fail(errno);
  open = false;
  if (ops.close(fd) != 0) return fail(errno);
  if (ops.rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  return Status();
}

Status write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes, const AtomicWriteOptions& options) {
  return write_file_atomically_with(
      path, [&](const ByteWriter& write) { return write(bytes); }, options);
}

Status write_file_atomically(const fs::path& path, std::string_view text, const AtomicWriteOptions& options) {
  return write_file_atomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), options);
}

}  // namespace spotra
