// Windows half of killed_writes.h: a temporary file has a name in its folder while it is written,
// and it is marked for deletion before its first byte.
#include <windows.h>

#include <string>

#include "common/testing/killed_writes.h"

namespace spotra::testing {

namespace fs = std::filesystem;

bool process_running(long pid) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

namespace {

// Whether `folder` holds a temporary file whose size is (`with_data`) or is not above zero.
bool temporary_file(const fs::path& folder, bool with_data) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().wstring().find(L".tmp-") == std::wstring::npos) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(entry.path(), size_ec);
    if (!size_ec && (size > 0) == with_data) return true;
  }
  return false;
}

}  // namespace

bool file_being_written(long, const fs::path& folder) { return temporary_file(folder, true); }

bool file_being_started(long, const fs::path& folder) { return temporary_file(folder, false); }

}  // namespace spotra::testing
