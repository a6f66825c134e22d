// The system-independent part of output_folder.h: the temporary file's name, the sequence of calls
// of an atomic write (a file the system removes unless it is placed, else one under a temporary
// name) and the clean-up of a failed one. The calls themselves go through FileOps; the
// opening of folders is in output_folder_posix.cpp / output_folder_windows.cpp.
#include "common/output_folder.h"

#include <fcntl.h>

#include <cerrno>
#include <random>
#include <string>

#include "common/file_io_platform.h"
#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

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

Result<PendingFile> OutputFolder::begin_file(const fs::path& name, const AtomicWriteOptions& options) const {
  FileOps& ops = options.ops ? *options.ops : system_file_ops();
  // The mode to carry over, read before anything is created: the new file must never be more
  // readable than the one it replaces, not even while it is being written.
  std::optional<mode_t> kept_mode;
  if (options.keep_mode) {
    Result<std::optional<mode_t>> bits = file_io_platform::permission_bits(ref(), name);
    if (!bits.ok()) return bits.status();
    kept_mode = *bits;
  }
  // The temporary name is the final one with a dot before and a suffix after, cut short where it
  // would pass the file system's name limit (a final name near the limit must still be writable).
  fs::path::string_type base = name.native();
  // A name the file system cannot hold is refused before anything is created.
  if (base.size() > file_io_platform::NAME_LIMIT) return os_error_status(file_io_platform::name_too_long_error());
  constexpr size_t TEMP_EXTRA = std::char_traits<char>::length("..tmp-XXXXXX");
  if (base.size() + TEMP_EXTRA > file_io_platform::NAME_LIMIT) base.resize(file_io_platform::NAME_LIMIT - TEMP_EXTRA);
  // The temporary file is created with mode 0666 less the process umask, as an ordinary new file
  // would be (mkstemp's 0600 would need the umask read back, which means setting it for a moment
  // and racing every other thread that creates files). A kept mode starts from 0600 and is set
  // exactly with fchmod before the first byte is written.
  const mode_t create_mode = kept_mode ? 0600 : 0666;
  // First a file that the system removes unless it is placed, so that a kill leaves nothing; where
  // the file system has none, a file under the temporary name, which a kill leaves behind.
  bool removed_on_close = true;
  fs::path::string_type temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = native_ascii(".") + base + native_ascii(".tmp-" + random_suffix());
    if (removed_on_close) {
      fd = ops.open_temporary(ref(), temp.c_str(), create_mode);
      if (fd < 0 && errno == EOPNOTSUPP) {
        removed_on_close = false;
        fd = ops.open(ref(), temp.c_str(), file_io_platform::TEMP_FILE_FLAGS, create_mode);
      }
    } else {
      fd = ops.open(ref(), temp.c_str(), file_io_platform::TEMP_FILE_FLAGS, create_mode);
    }
    if (fd < 0 && (errno != EEXIST || attempt == 99)) return os_error_status(ops.last_error());
  }
  PendingFile file(*this, ops, std::move(temp), name.native(), fd, removed_on_close);
  if (kept_mode && ops.fchmod(fd, *kept_mode) != 0) return file.fail(ops.last_error());
  return file;
}

Status OutputFolder::write_file_with(const fs::path& name,
                                     const std::function<Status(const ByteWriter& write)>& produce,
                                     const AtomicWriteOptions& options) const {
  Result<PendingFile> file = begin_file(name, options);
  if (!file.ok()) return file.status();
  // An exception from `produce` passes on; the PendingFile's destructor removes the temporary file.
  Status produced = produce([&](std::span<const uint8_t> bytes) { return file->write(bytes); });
  if (!produced.ok()) {
    // A failed write is the file's failure, whatever the producer made of it.
    if (Status written = file->write({}); !written.ok()) return written;
    return produced;
  }
  return file->commit();
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(other.folder_),
      ops_(other.ops_),
      temp_(std::move(other.temp_)),
      name_(std::move(other.name_)),
      fd_(other.fd_),
      removed_on_close_(other.removed_on_close_),
      failed_(other.failed_),
      synced_(other.synced_),
      done_(other.done_) {
  other.fd_ = -1;
  other.done_ = true;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
  // A file the system removes is gone with its descriptor.
  if (!removed_on_close_) ops_->unlink(folder_->ref(), temp_.c_str());
}

Status PendingFile::fail(const std::error_code& err) {
  discard();
  return os_error_status(err);
}

Status PendingFile::write(std::span<const uint8_t> bytes) {
  if (failed_) return os_error_status(failed_);
  if (done_ || fd_ < 0) return os_error_status(EBADF);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ops_->write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = n < 0 ? ops_->last_error() : std::error_code(EIO, std::generic_category());
      return os_error_status(failed_);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status();
}

Status PendingFile::sync() {
  if (failed_) return fail(failed_);
  if (done_ || fd_ < 0 || synced_) return os_error_status(EBADF);
  if (ops_->fsync(fd_) != 0) return fail(ops_->last_error());
  synced_ = true;
  // A file the system removes is placed through its descriptor: it stays open until then.
  if (removed_on_close_) return Status();
  const int fd = fd_;
  fd_ = -1;
  if (ops_->close(fd) != 0) return fail(ops_->last_error());
  return Status();
}

Status PendingFile::publish() {
  if (done_ || !synced_) return os_error_status(EBADF);
  if (removed_on_close_) {
    if (ops_->place(fd_, folder_->ref(), temp_.c_str(), name_.c_str()) != 0) return fail(ops_->last_error());
    done_ = true;
    // The file is whole on the disk under its name: closing it can lose nothing now, and a failed
    // close still releases the descriptor.
    const int fd = fd_;
    fd_ = -1;
    ops_->close(fd);
    return Status();
  }
  if (ops_->rename(folder_->ref(), temp_.c_str(), name_.c_str()) != 0) return fail(ops_->last_error());
  done_ = true;
  return Status();
}

Status PendingFile::commit() {
  if (Status synced = sync(); !synced.ok()) return synced;
  return publish();
}

}  // namespace spotra
