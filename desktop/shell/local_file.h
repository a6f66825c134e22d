// The local-file protocol: the page reads preview images as
// "asset://localhost/" + encodeURIComponent(absolute path). Only regular files below the allowed
// folder ($APPCACHE/view) are served, read-only, with byte ranges honoured.
//
// A file is opened once, beneath a descriptor of the folder, without following any link, and
// everything served (the bytes and the size) comes from that descriptor: replacing the file by a
// link between the check and the read cannot make the protocol serve anything else.
//
// Thread safety: pure functions apart from reading the file system; a LocalFile is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace spotra {

// A regular file opened for serving. Owns its descriptor; move-only.
class LocalFile {
 public:
  LocalFile(int fd, uint64_t size, std::filesystem::path path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~LocalFile();
  LocalFile(LocalFile&& other) noexcept;
  LocalFile& operator=(LocalFile&& other) noexcept;
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  int fd() const { return fd_; }
  // The file's size when it was opened (fstat of the descriptor).
  uint64_t size() const { return size_; }
  // The path as requested (decoded), for the content type.
  const std::filesystem::path& path() const { return path_; }

  // `length` bytes from `offset`, read from the descriptor. A file that shrank since it was
  // opened gives fewer bytes; IoError when reading fails.
  Result<std::string> read(uint64_t offset, uint64_t length) const;

  // Hands the descriptor over to the caller, who then closes it.
  int release();

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::filesystem::path path_;
};

// Opens the file that the request path `url_path` (the URL's path, "/" + the encoded file path)
// names, when it lies below `allowed_folder` (as configured or in its canonical form) at a folder
// boundary. Refused (NotFound for a file that does not exist, InvalidArgument otherwise): a path
// that is not absolute after decoding, a ".." or "." component, an encoded separator left after
// decoding, a backslash or NUL, a path outside the folder, a symbolic link anywhere below the
// folder, anything but a regular file.
Result<LocalFile> open_local_file(std::string_view url_path, const std::filesystem::path& allowed_folder);

// A byte range of a file of `size` bytes, both ends inclusive.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
};

// The range that a "Range" header asks for: "bytes=a-b", "bytes=a-", "bytes=-n" (the last n
// bytes); an end past the file is cut to it. Nothing when the header asks for the whole file or
// for several ranges (the whole file is then served). InvalidArgument when the range cannot be
// satisfied (start at or past the end, an empty file, a suffix of 0) — answered with 416.
Result<std::optional<ByteRange>> parse_byte_range(std::string_view header, uint64_t size);

}  // namespace spotra
