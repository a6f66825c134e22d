// Windows half of killed_writes.h: a temporary file has a name in its folder while it is written.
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

bool file_being_written(long, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().wstring().find(L".tmp-") != std::wstring::npos) return true;
  }
  return false;
}

}  // namespace spotra::testing
