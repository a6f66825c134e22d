// Windows half of temp_dir.h: removal of folder trees whose paths pass 260 characters.
#include <windows.h>

#include <string>

#include "common/testing/temp_dir.h"

namespace spotra::testing {
namespace {

// `dir` in the "\\?\" form.
void remove_tree(const std::wstring& dir) {
  WIN32_FIND_DATAW entry;
  const HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = dir + L"\\" + name;
      const DWORD attributes = entry.dwFileAttributes;
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove_tree(child);
      } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::RemoveDirectoryW(child.c_str());  // a link to a folder: the link alone
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);  // read-only files too
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &entry));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

}  // namespace

void remove_long_tree(const std::filesystem::path& dir) {
  std::wstring full = dir.native();
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  remove_tree(full.starts_with(L"\\\\?\\") ? full : L"\\\\?\\" + full);
}

}  // namespace spotra::testing
