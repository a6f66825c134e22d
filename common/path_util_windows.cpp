// Windows half of path_util.h: UTF-16 paths with '\' and '/' as separators, drive and UNC roots.
// Folders are created with CreateDirectoryW and tested with GetFileAttributesW (the C runtime's stat
// fails on a bare drive such as "C:"); failures carry the system's own error code. Display text is
// the path as UTF-8, an unpaired surrogate as U+FFFD; UTF-8 text becomes a path through UTF-16.
#include <windows.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/os_error.h"
#include "common/path_util.h"
#include "common/utf8_text.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The text of `s` with trailing separators and "." components removed, never cutting into the
// root ("C:\", "\\server\share\").
std::wstring trim_tail(const std::wstring& s) {
  const size_t root = fs::path(s).root_path().native().size();
  std::wstring t = s;
  for (;;) {
    while (t.size() > root && t.size() > 1 && is_separator(t.back())) t.pop_back();
    if (t.size() >= root + 2 && t.back() == L'.' && is_separator(t[t.size() - 2])) {
      t.resize(t.size() - 2);
      if (t.size() < root || t.empty()) t = s.substr(0, std::max<size_t>(root, 1));
      continue;
    }
    if (t == L".") return t;
    break;
  }
  return t;
}

// Whether `t` is only a root (or a drive name): nothing after it.
bool is_root_only(const std::wstring& t) {
  const fs::path p(t);
  return !p.root_path().empty() && p.relative_path().empty();
}

size_t last_separator(const std::wstring& t) {
  for (size_t i = t.size(); i > 0; --i) {
    if (is_separator(t[i - 1]) || (i == 2 && t[1] == L':')) return i - 1;
  }
  return std::wstring::npos;
}

}  // namespace

namespace {

// The longest name of one folder or file, in UTF-16 units (NTFS, FAT and exFAT alike).
constexpr size_t NAME_LIMIT = 255;

Status system_error_status(DWORD code) {
  return os_error_status(std::error_code(static_cast<int>(code), std::system_category()));
}

// Whether a component of `s` is longer than a file system takes.
bool has_overlong_name(const std::wstring& s) {
  size_t run = 0;
  for (const wchar_t c : s) {
    run = is_separator(c) ? 0 : run + 1;
    if (run > NAME_LIMIT) return true;
  }
  return false;
}

// The first part of `s` below its root that ends in a space or a dot ("." and ".." aside), or
// nothing. Windows drops such an ending from the last part of a path but keeps it in the parts
// before it: "C:\out " would make the folder "C:\out", and "C:\out \a.png" would then name a
// file in a folder "out " that does not exist. A path in the "\\?\" form is taken literally
// throughout and has no such part.
std::optional<std::wstring> part_with_trailing_space_or_dot(const std::wstring& s) {
  if (s.starts_with(L"\\\\?\\")) return std::nullopt;
  const size_t root = fs::path(s).root_path().native().size();
  size_t start = root;
  for (size_t i = root; i <= s.size(); ++i) {
    if (i < s.size() && !is_separator(s[i])) continue;
    const std::wstring part = s.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == L"." || part == L"..") continue;
    if (part.back() == L' ' || part.back() == L'.') return part;
  }
  return std::nullopt;
}

// CreateDirectoryW first, and only when the path above is missing the parent: a file in the way
// reports the failing creation's own code.
Status make_directories(const fs::path& dir) {
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return Status();
  const DWORD err = ::GetLastError();
  // A folder that exists (a drive among them) is what was asked for, whatever the creation said.
  if (entry_kind(dir) == EntryKind::kFolder) return Status();
  const std::optional<fs::path> parent = parent_of(dir);
  if (err != ERROR_PATH_NOT_FOUND || !parent || parent->empty() || *parent == dir) return system_error_status(err);
  if (Status s = make_directories(*parent); !s.ok()) return s;
  if (::CreateDirectoryW(dir.c_str(), nullptr)) return Status();
  const DWORD again = ::GetLastError();
  if (entry_kind(dir) == EntryKind::kFolder) return Status();
  return system_error_status(again);
}

}  // namespace

Status ensure_directories(const fs::path& dir) {
  if (dir.empty()) return Status();
  // Refused before anything is created: a NUL would cut the path short, and an overlong name would
  // fail only after the folders above it were made.
  if (dir.native().find(L'\0') != std::wstring::npos) return system_error_status(ERROR_INVALID_NAME);
  if (has_overlong_name(dir.native())) return system_error_status(ERROR_FILENAME_EXCED_RANGE);
  if (const std::optional<std::wstring> part = part_with_trailing_space_or_dot(dir.native())) {
    return Status::invalid_argument("folder name cannot end in a space or a dot: \"" + path_display_text(*part) + "\"");
  }
  return make_directories(dir);
}

EntryKind entry_kind(const fs::path& path) {
  const std::wstring& s = path.native();
  if (s.empty() || s.find(L'\0') != std::wstring::npos) return EntryKind::kNone;
  DWORD attributes = ::GetFileAttributesW(s.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::kNone;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link (or another reparse point): the attributes of what opening it reaches.
    const HANDLE h =
        ::CreateFileW(s.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return EntryKind::kNone;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL known = ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    if (!known) return EntryKind::kNone;
    attributes = info.dwFileAttributes;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kFolder;
  // "file.png\" names the file's inside, which is nothing.
  return is_separator(s.back()) ? EntryKind::kNone : EntryKind::kFile;
}

bool fits_in_file_name(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return text.find_first_of("<>:\"/\\|?*") == std::string_view::npos;
}

std::optional<fs::path> file_name_of(const fs::path& path) {
  const std::wstring t = trim_tail(path.native());
  if (t.empty() || t == L"." || is_root_only(t)) return std::nullopt;
  const size_t sep = last_separator(t);
  const std::wstring name = sep == std::wstring::npos ? t : t.substr(sep + 1);
  if (name.empty() || name == L".." || name == L".") return std::nullopt;
  return fs::path(name);
}

std::optional<fs::path> file_stem_of(const fs::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  const std::wstring& s = name->native();
  const size_t dot = s.rfind(L'.');
  if (dot == std::wstring::npos || dot == 0) return name;
  return fs::path(s.substr(0, dot));
}

std::optional<fs::path> parent_of(const fs::path& path) {
  const std::wstring t = trim_tail(path.native());
  if (t.empty() || is_root_only(t)) return std::nullopt;
  const size_t sep = last_separator(t);
  if (sep == std::wstring::npos) return fs::path();
  const size_t root = fs::path(t).root_path().native().size();
  std::wstring parent = t.substr(0, sep + 1);
  while (parent.size() > root && parent.size() > 1 && is_separator(parent.back())) parent.pop_back();
  return fs::path(parent);
}

fs::path path_from_utf8(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::wstring out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    const Utf8Char c = decode_utf8(valid, i);
    const uint32_t cp = c.code_point;
    i += c.length;
    if (cp >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return fs::path(std::move(out));
}

std::string path_display_text(const fs::path& path) {
  const std::wstring& w = path.native();
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    const uint32_t u = static_cast<uint16_t>(w[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < w.size()) {
      const uint32_t v = static_cast<uint16_t>(w[i + 1]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

std::string narrow_text_as_utf8(std::string_view text) {
  if (is_valid_utf8(text) || text.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return to_valid_utf8(text);
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return to_valid_utf8(text);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n);
  return path_display_text(fs::path(std::move(wide)));
}

}  // namespace spotra
