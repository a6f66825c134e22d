// The system-independent part of file_io.h: reading to the end, and the atomic writes by path
// through OutputFolder (output_folder.cpp has their sequence of calls). The system calls themselves
// are in file_io_posix.cpp / file_io_windows.cpp and behind FileOps.
#include "common/file_io.h"

#include <algorithm>
#include <cerrno>

#include "common/large_buffer.h"
#include "common/os_error.h"
#include "common/output_folder.h"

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

Status write_file_atomically_with(const fs::path& path, const std::function<Status(const ByteWriter& write)>& produce,
                                  const AtomicWriteOptions& options) {
  // The folder is opened first and the file written by name inside it.
  Result<OutputFolder> folder = OutputFolder::open(path.parent_path());
  if (!folder.ok()) return folder.status();
  return folder->write_file_with(path.filename(), produce, options);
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
