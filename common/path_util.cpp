#include "common/path_util.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"

namespace spotra {

namespace fs = std::filesystem;

Status ensure_directories(const fs::path& dir) {
  // mkdir first, and only on ENOENT the parent: a file in the way reports mkdir's own EEXIST
  // ("File exists (os error 17)"), a file further up ENOTDIR.
  if (dir.empty()) return Status();
  if (::mkdir(dir.c_str(), 0777) == 0) return Status();
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return os_error_status(EEXIST);
  }
  if (err != ENOENT) return os_error_status(err);
  auto parent = parent_of(dir);
  if (!parent || parent->empty() || *parent == dir) return os_error_status(err);
  if (Status s = ensure_directories(*parent); !s.ok()) return s;
  if (::mkdir(dir.c_str(), 0777) == 0) return Status();
  err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
  }
  return os_error_status(err);
}

namespace {

// The text of `p` with trailing separators and "." components removed ("a/b/./" -> "a/b").
std::string trim_tail(const std::string& s) {
  std::string t = s;
  for (;;) {
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "/.") == 0) {
      t.resize(t.size() - 2);
      if (t.empty()) t = "/";
      continue;
    }
    break;
  }
  return t;
}

}  // namespace

std::optional<fs::path> file_name_of(const fs::path& path) {
  std::string t = trim_tail(path.native());
  if (t.empty() || t == "/" || t == ".") return std::nullopt;
  size_t slash = t.rfind('/');
  std::string name = slash == std::string::npos ? t : t.substr(slash + 1);
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return fs::path(name);
}

std::optional<fs::path> file_stem_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const std::string& s = name->native();
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return fs::path(s.substr(0, dot));
}

std::optional<fs::path> parent_of(const fs::path& path) {
  std::string t = trim_tail(path.native());
  if (t.empty() || t == "/") return std::nullopt;
  size_t slash = t.rfind('/');
  if (slash == std::string::npos) return fs::path();
  std::string parent = t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  return fs::path(parent);
}

std::string path_display_text(const fs::path& path) { return to_valid_utf8(path.native()); }

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Replace the longest prefix of a possible sequence (at least one byte) with one U+FFFD,
    // as the WHATWG decoder does.
    out.append("\xEF\xBF\xBD");
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t want = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    if (c >= 0xE0 && c <= 0xEF) want = 3;
    if (c >= 0xF0 && c <= 0xF4) want = 4;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    size_t j = i + 1;
    while (j < s.size() && j < i + want) {
      const unsigned char d = static_cast<unsigned char>(s[j]);
      if (j == i + 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
      ++j;
    }
    i = j;
  }
  return out;
}

}  // namespace spotra
