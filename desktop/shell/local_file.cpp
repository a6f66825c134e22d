#include "desktop/shell/local_file.h"

#include <charconv>
#include <system_error>

#include "desktop/shell/asset_source.h"

namespace spotra {
namespace fs = std::filesystem;

Result<fs::path> resolve_local_file(std::string_view url_path, const fs::path& allowed_folder) {
  const auto refused = [&](const std::string& why) { return Status::invalid_argument("local file refused: " + why); };
  if (url_path.empty() || url_path.front() != '/') return refused("not an absolute path");
  const std::string decoded = percent_decode(url_path.substr(1));
  if (decoded.empty() || decoded.front() != '/') return refused("not an absolute path");
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) {
    return refused("invalid character");
  }
  // Decoding once gives the path; an escape still present was encoded twice to hide a separator.
  for (const char* hidden : {"%2f", "%2F", "%5c", "%5C", "%2e", "%2E"}) {
    if (decoded.find(hidden) != std::string::npos) return refused("encoded separator");
  }
  for (const auto& part : fs::path(decoded)) {
    if (part == ".." || part == ".") return refused("relative component");
  }

  std::error_code ec;
  const fs::path root = fs::canonical(allowed_folder, ec);
  if (ec) return Status::not_found("local file refused: no preview folder");
  const fs::path file = fs::canonical(fs::path(decoded), ec);
  if (ec) return Status::not_found("local file not found");
  // Below the folder at a folder boundary: "view/x.jpg" is, "viewx/x.jpg" and "view" itself are not.
  const std::string root_text = root.native() + '/';
  if (file.native().compare(0, root_text.size(), root_text) != 0) return refused("outside the allowed folder");
  if (!fs::is_regular_file(file, ec)) return refused("not a file");
  return file;
}

namespace {

bool parse_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::optional<ByteRange>> parse_byte_range(std::string_view header, uint64_t size) {
  constexpr std::string_view PREFIX = "bytes=";
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  if (header.substr(0, PREFIX.size()) != PREFIX) return std::optional<ByteRange>();
  const std::string_view spec = trim(header.substr(PREFIX.size()));
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>();
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));
  const Status unsatisfiable = Status::invalid_argument("range not satisfiable");

  if (first_text.empty()) {
    uint64_t suffix = 0;
    if (!parse_u64(last_text, suffix)) return std::optional<ByteRange>();
    if (suffix == 0 || size == 0) return unsatisfiable;
    const uint64_t n = suffix < size ? suffix : size;
    return std::optional<ByteRange>(ByteRange{size - n, size - 1});
  }
  uint64_t first = 0;
  if (!parse_u64(first_text, first)) return std::optional<ByteRange>();
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    if (!parse_u64(last_text, last)) return std::optional<ByteRange>();
    if (last < first) return std::optional<ByteRange>();
    if (size > 0 && last > size - 1) last = size - 1;
  }
  if (first >= size) return unsatisfiable;
  return std::optional<ByteRange>(ByteRange{first, last});
}

}  // namespace spotra
