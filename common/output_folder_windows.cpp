// Windows form of output_folder.h's folders: the folder is made with ensure_directories and then
// held by a handle that shares reading and writing but not deletion, so that while it is held the
// folder can be neither renamed nor removed, nor put aside for a link to another one. Files in it
// are then named by path (the C runtime has no calls relative to a folder handle).
#include <windows.h>

#include <system_error>

#include "common/os_error.h"
#include "common/output_folder.h"
#include "common/path_util.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

Status system_error_status(DWORD code) {
  return os_error_status(std::error_code(static_cast<int>(code), std::system_category()));
}

// The failure of the last system call: the system's message and code.
Status last_error_status() { return system_error_status(::GetLastError()); }

}  // namespace

Result<OutputFolder> OutputFolder::create(const fs::path& dir) {
  if (Status made = ensure_directories(dir); !made.ok()) return made;
  return open(dir);
}

Result<OutputFolder> OutputFolder::open(const fs::path& dir) {
  OutputFolder folder(dir);
  const fs::path target = dir.empty() ? fs::path(L".") : dir;
  // Listing access makes the handle count in the sharing checks of later opens; a rename or a
  // removal of the folder needs delete access, which it does not share.
  const HANDLE handle = ::CreateFileW(target.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_error_status();
  folder.pin_ = handle;
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return last_error_status();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return system_error_status(ERROR_DIRECTORY);
  return folder;
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept : path_(std::move(other.path_)), pin_(other.pin_) {
  other.pin_ = nullptr;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
  if (this != &other) {
    if (pin_ != nullptr) ::CloseHandle(static_cast<HANDLE>(pin_));
    path_ = std::move(other.path_);
    pin_ = other.pin_;
    other.pin_ = nullptr;
  }
  return *this;
}

OutputFolder::~OutputFolder() {
  if (pin_ != nullptr) ::CloseHandle(static_cast<HANDLE>(pin_));
}

std::optional<FileIdentity> OutputFolder::identity_of(const fs::path& name) const {
  const HANDLE handle =
      ::CreateFileW(file_path(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(handle, &info);
  ::CloseHandle(handle);
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

}  // namespace spotra
