// The local-file protocol: the page reads preview images as
// "asset://localhost/" + encodeURIComponent(absolute path). Only regular files below the allowed
// folder ($APPCACHE/view) are served, read-only, with byte ranges honoured.
//
// Thread safety: pure functions apart from reading the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace spotra {

// The file that the request path `url_path` (the URL's path, "/" + the encoded file path) names,
// canonical, when it lies below `allowed_folder` at a folder boundary and is a regular file.
// Refused (NotFound for a file that does not exist, InvalidArgument otherwise): a path that is not
// absolute after decoding, a ".." or "." component, an encoded separator left after decoding, a
// backslash or NUL, anything whose canonical form (symlinks followed) leaves the folder, a folder.
Result<std::filesystem::path> resolve_local_file(std::string_view url_path,
                                                 const std::filesystem::path& allowed_folder);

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
