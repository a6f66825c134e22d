// The system-independent part of file_io.h: reading to the end and the atomic write's sequence of
// calls. The system calls themselves are in file_io_posix.cpp / file_io_windows.cpp and behind
// FileOps.
#include "common/file_io.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <string>

#include "common/file_io_platform.h"
#include "common/file_ops.h"
#include "common/large_buffer.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

Result<std::vector<uint8_t>> InputFile::read_all(size_t max_bytes, const char* too_large_message) {
  const Result<uint64_t> left = bytes_left();
  if (!left.ok()) return left.status();
  if (*left > max_bytes) return Status::error(too_large_message);
  std::vector<uint8_t> data;
  // The expected size and one byte more: a read that fills that byte means the file grew.
  resize_large(data, static_cast<size_t>(*left) + 1);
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

// ASCII text in the system's own path characters.
fs::path::string_type native_ascii(const std::string& text) { return fs::path::string_type(text.begin(), text.end()); }

}  // namespace

Status write_file_atomically_with(const fs::path& path, const std::function<Status(const ByteWriter& write)>& produce,
                                  const AtomicWriteOptions& options) {
  FileOps& ops = options.ops ? *options.ops : system_file_ops();
  fs::path dir = path.parent_path();
  // The mode to carry over, read before anything is created: the new file must never be more
  // readable than the one it replaces, not even while it is being written.
  std::optional<mode_t> kept_mode;
  if (options.keep_mode) {
    Result<std::optional<mode_t>> bits = file_io_platform::permission_bits(path);
    if (!bits.ok()) return bits.status();
    kept_mode = *bits;
  }
  // The temporary name is the final one with a dot before and a suffix after, cut short where it
  // would pass the file system's name limit (a final name near the limit must still be writable).
  fs::path::string_type name = path.filename().native();
  // A name the file system cannot hold is refused before anything is created.
  if (name.size() > file_io_platform::NAME_LIMIT) return os_error_status(ENAMETOOLONG);
  constexpr size_t TEMP_EXTRA = std::char_traits<char>::length("..tmp-XXXXXX");
  if (name.size() + TEMP_EXTRA > file_io_platform::NAME_LIMIT) name.resize(file_io_platform::NAME_LIMIT - TEMP_EXTRA);
  // The temporary file is created with mode 0666 less the process umask, as an ordinary new file
  // would be (mkstemp's 0600 would need the umask read back, which means setting it for a moment
  // and racing every other thread that creates files). A kept mode starts from 0600 and is set
  // exactly with fchmod before the first byte is written.
  const mode_t create_mode = kept_mode ? 0600 : 0666;
  fs::path::string_type tmpl;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmpl = (dir / (native_ascii(".") + name + native_ascii(".tmp-" + random_suffix()))).native();
    fd = ops.open(tmpl.c_str(), file_io_platform::TEMP_FILE_FLAGS, create_mode);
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
