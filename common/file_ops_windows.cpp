// Windows form of the system calls on the folder's path joined with the name: the system's own file
// calls (CreateFileW, WriteFile, FlushFileBuffers, MoveFileExW, DeleteFileW) on handles that C
// runtime descriptors carry, so that a failure keeps the Windows error code for its text. Files are
// not inherited; MoveFileExW replaces an existing file (the C runtime's rename refuses one). Windows
// files have no permission bits: fchmod changes nothing.
//
// A temporary file is marked for deletion (FileDispositionInfo) right after it is created, so that
// the system removes it when its handle closes, also when the process is killed. Placing it links
// it at its final name (the temporary name then goes with the handle), or where no such link can
// be made, clears the mark and renames it by its handle. FILE_FLAG_DELETE_ON_CLOSE cannot be used:
// it cannot be taken back (wine has no FileDispositionInfoEx). A kill between the creation and the
// mark, or between clearing the mark and the rename, leaves the file under its temporary name.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/file_ops.h"

namespace spotra {
namespace {

constexpr DWORD MAX_IO = DWORD{1} << 30;

// The code of this thread's last failure.
thread_local DWORD last_code = ERROR_SUCCESS;

// The errno value for a system error code, for callers that test errno.
int errno_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

// Records `err` as the failure of the call being made; returns -1 for the caller to return.
int failed(DWORD err) {
  last_code = err;
  errno = errno_of(err);
  return -1;
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// The path of `name` in `folder`.
std::filesystem::path in_folder(FolderRef folder, const NativePathChar* name) {
  return folder.path ? *folder.path / name : std::filesystem::path(name);
}

// Sets or clears the deletion mark of the open file `h`.
bool mark_for_deletion(HANDLE h, bool gone) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = gone ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// Renames the open file `h` to `target`, replacing a file there. `target` is a whole path: wine
// takes a bare name relative to the current folder, not to the file's own.
bool rename_open_file(HANDLE h, const std::wstring& target) {
  // FILE_RENAME_INFO ends in the name's characters.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), target.size() * sizeof(wchar_t));
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// The system's own form of the whole path `path` (\??\C:\... or \??\UNC\server\...), as
// NtSetInformationFile takes it.
std::wstring nt_path(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\")) return L"\\??\\" + path.substr(4);
  if (path.starts_with(L"\\\\")) return L"\\??\\UNC\\" + path.substr(2);
  return L"\\??\\" + path;
}

// Gives the open file `h` a further name, `target` (a whole path), replacing a file there.
bool link_open_file(HANDLE h, const std::wstring& target) {
  using SetInformation = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, void*, ULONG, int);
  static const auto set_information = reinterpret_cast<SetInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtSetInformationFile")));
  if (set_information == nullptr) return false;
  constexpr int FILE_LINK_INFORMATION = 11;
  const std::wstring name = nt_path(target);
  // FILE_LINK_INFORMATION has FILE_RENAME_INFO's layout.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), name.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  return set_information(h, &io, info, static_cast<ULONG>(buffer.size()), FILE_LINK_INFORMATION) >= 0;
}

class SystemFileOps final : public FileOps {
 public:
  int open(FolderRef folder, const NativePathChar* name, int flags, mode_t mode) override {
    const std::filesystem::path path = in_folder(folder, name);
    const int access_mode = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
    const DWORD access = access_mode == _O_WRONLY ? GENERIC_WRITE
                         : access_mode == _O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                                  : GENERIC_READ;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & _O_CREAT) != 0) {
      disposition = (flags & _O_EXCL) != 0 ? CREATE_NEW : (flags & _O_TRUNC) != 0 ? CREATE_ALWAYS : OPEN_ALWAYS;
    } else if ((flags & _O_TRUNC) != 0) {
      disposition = TRUNCATE_EXISTING;
    }
    const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    const HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), access_mode | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(h);
      return failed(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    DWORD written = 0;
    const DWORD n = size < MAX_IO ? static_cast<DWORD>(size) : MAX_IO;
    if (!::WriteFile(handle_of(fd), data, n, &written, nullptr)) return failed(::GetLastError());
    return static_cast<ssize_t>(written);
  }
  int fchmod(int, mode_t) override { return 0; }
  int fsync(int fd) override { return ::FlushFileBuffers(handle_of(fd)) ? 0 : failed(::GetLastError()); }
  int close(int fd) override { return ::_close(fd) == 0 ? 0 : failed(ERROR_INVALID_HANDLE); }
  int rename(FolderRef folder, const NativePathChar* from_name, const NativePathChar* to_name) override {
    const std::filesystem::path from = in_folder(folder, from_name), to = in_folder(folder, to_name);
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    return failed(::GetLastError());
  }
  int unlink(FolderRef folder, const NativePathChar* name) override {
    return ::DeleteFileW(in_folder(folder, name).c_str()) ? 0 : failed(::GetLastError());
  }
  int open_temporary(FolderRef folder, const NativePathChar* temp, mode_t) override {
    const std::filesystem::path path = in_folder(folder, temp);
    // Delete access is what the deletion mark and the rename by handle need.
    const HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return failed(::GetLastError());
    if (!mark_for_deletion(h, true)) {
      // Not on this file system: the caller writes under a temporary name instead.
      const DWORD err = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(path.c_str());
      failed(err);
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(h);  // removes the marked file
      return failed(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
  }
  int place(int fd, FolderRef folder, const NativePathChar* temp, const NativePathChar* name) override {
    const HANDLE h = handle_of(fd);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::absolute(in_folder(folder, name), ec);
    if (ec) target = in_folder(folder, name);
    // A hard link at the final name, where the file system and the system allow one for a file
    // marked for deletion (wine does): the file is in place at once, and the temporary name goes
    // when the handle closes, also when the process is killed right now. No moment is left in which
    // a kill leaves a file.
    if (link_open_file(h, target.native())) return 0;
    // Else the mark goes (a file pending deletion takes no new name), and comes back when the
    // rename fails. Only between the two calls would a kill leave the file behind.
    if (!mark_for_deletion(h, false)) return failed(::GetLastError());
    if (rename_open_file(h, target.native())) {
      // Wine marks a renamed file for deletion again when it was marked once before; clearing the
      // mark a second time keeps it there (on Windows this changes nothing).
      if (mark_for_deletion(h, false)) return 0;
      return failed(::GetLastError());
    }
    const DWORD err = ::GetLastError();
    if (!mark_for_deletion(h, true)) ::DeleteFileW(in_folder(folder, temp).c_str());
    return failed(err);
  }
  std::error_code last_error() const override {
    return std::error_code(static_cast<int>(last_code), std::system_category());
  }
};

}  // namespace

FileOps& system_file_ops() {
  static SystemFileOps ops;
  return ops;
}

}  // namespace spotra
