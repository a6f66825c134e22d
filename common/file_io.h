// Whole-file reads and atomic whole-file writes.
//
// Errors carry the operating system's own text, e.g. "Permission denied (os error 13)"
// (os_error.h): on Windows the system's message and error code of the failing call; a missing file
// is NotFound, every other failure IoError.
// Thread safety: safe to call from several threads; two writers of the same path race as
// renames do (the last one wins, neither file is ever half written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/file_ops.h"
#include "common/result.h"

namespace spotra {

// A regular file opened for reading. Move-only; closes the file when destroyed.
class InputFile {
 public:
  // Opens `path` (links followed) for reading. Only a regular file is opened: a folder fails with
  // "Is a directory (os error 21)" on Linux (on Windows with the open's own error, access denied),
  // anything else (a named pipe, a device, a socket, a link to one of this process's own
  // descriptors) with "not a regular file ({kind})". Nothing blocks and no byte is read before the
  // test.
  static Result<InputFile> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_) { other.fd_ = -1; }
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The file's size when it was opened.
  uint64_t size() const { return size_; }

  // Reads up to `n` bytes at the current position; 0 at the end of the file.
  Result<size_t> read_some(void* out, size_t n);

  // Moves the current position to `offset` bytes from the start (past the end is allowed; reads
  // there give nothing).
  Status seek(uint64_t offset);

  // Reads from the current position to the end: one read of the size known at opening plus one
  // byte to see the end, growing only if the file grew. Fails with `too_large_message` once more
  // than `max_bytes` would be read.
  Result<std::vector<uint8_t>> read_all(size_t max_bytes = SIZE_MAX, const char* too_large_message = "file too large");

 private:
  InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  // The bytes from the current position to the file's end as it is now.
  Result<uint64_t> bytes_left() const;

  int fd_ = -1;
  uint64_t size_ = 0;
};

// The whole content of the file at `path`.
Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
  // An existing file's permission bits carry over to the new one. They are set on the temporary
  // file before its first byte is written (it is created 0600), so the content is never more
  // readable than the old file was; a failure to set them fails the write.
  bool keep_mode = false;
  FileOps* ops = nullptr;  // the system calls to make; system_file_ops() when null
};

// Writes `bytes` to a new temporary file in the same folder as `path`, flushes it to the disk
// (fsync), then puts it in place of `path`; the folder is opened once and both files are named
// inside it (OutputFolder, output_folder.h). The temporary file is one the system removes if the
// process dies before it is in place, where the file system allows (PendingFile). On any failure
// the temporary file is removed and `path` is left as it was. The folder must exist. The new file
// gets mode 0666 minus the umask, or the old file's mode with `keep_mode`.
Status write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             const AtomicWriteOptions& options = {});
Status write_file_atomically(const std::filesystem::path& path, std::string_view text,
                             const AtomicWriteOptions& options = {});

// Appends bytes to what is being written; returns the write's failure.
using ByteWriter = std::function<Status(std::span<const uint8_t> bytes)>;

// The same with the content made while it is written: `produce` hands the bytes to its writer in
// order, piece by piece, so that no whole copy of the file is held. A failure that `produce`
// returns (or an exception it throws, which is passed on) leaves `path` as it was and no
// temporary file behind, as a failed write does.
Status write_file_atomically_with(const std::filesystem::path& path,
                                  const std::function<Status(const ByteWriter& write)>& produce,
                                  const AtomicWriteOptions& options = {});

}  // namespace spotra
