// Linux half of path_util.h: byte paths with '/' as the only separator, mkdir(2) and stat(2).
#include <sys/stat.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/path_util.h"
#include "common/utf8_text.h"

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
    // stat follows links, so a link to a folder also counts as success here; anything else in the
    // way reports EEXIST.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return os_error_status(EEXIST);
  }
  if (err != ENOENT) return os_error_status(err);
  auto parent = parent_of(dir);
  // Without a usable parent there is nothing to create first, so mkdir's own ENOENT is reported
  // instead of recursing.
  if (!parent || parent->empty() || *parent == dir) return os_error_status(err);
  if (Status s = ensure_directories(*parent); !s.ok()) return s;
  // The second mkdir runs once the parents exist; EEXIST with a folder there means another process
  // made it in between.
  if (::mkdir(dir.c_str(), 0777) == 0) return Status();
  err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
  }
  return os_error_status(err);
}

EntryKind entry_kind(const fs::path& path) {
  const std::string& s = path.native();
  struct stat st;
  // A NUL would make c_str() name a shorter path, so such a path is kNone rather than being tested
  // under another name.
  if (s.empty() || s.find('\0') != std::string::npos || ::stat(s.c_str(), &st) != 0) return EntryKind::kNone;
  return S_ISDIR(st.st_mode) ? EntryKind::kFolder : EntryKind::kFile;
}

bool fits_in_file_name(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a bare literal would end just before it.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// The text of `p` with trailing separators and "." components removed ("a/b/./" -> "a/b").
std::string trim_tail(const std::string& s) {
  // Example: "a/b/./" loses its slash to give "a/b/.", then "/." to give "a/b". "/." becomes empty
  // and is restored to "/".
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
  // ".." is never resolved, so "a/.." has no file name.
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return fs::path(name);
}

std::optional<fs::path> file_stem_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const std::string& s = name->native();
  size_t dot = s.rfind('.');
  // A leading dot is not an extension: ".png" is its own stem.
  if (dot == std::string::npos || dot == 0) return name;
  return fs::path(s.substr(0, dot));
}

std::optional<fs::path> parent_of(const fs::path& path) {
  std::string t = trim_tail(path.native());
  if (t.empty() || t == "/") return std::nullopt;
  size_t slash = t.rfind('/');
  // A bare name such as "x.png" has the empty path as parent, not nothing.
  if (slash == std::string::npos) return fs::path();
  std::string parent = t.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (parent.empty()) parent = "/";
  return fs::path(parent);
}

// No conversion is made: invalid UTF-8 bytes stay as they are in the path.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_display_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string narrow_text_as_utf8(std::string_view text) { return to_valid_utf8(text); }

}  // namespace spotra
