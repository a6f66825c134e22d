// Windows form of the error texts: C runtime errno values get the C runtime's text; system error
// codes (GetLastError, std::system_category) get the system's own message from FormatMessageW, as
// UTF-8.
#include <windows.h>

#include <cstring>

#include "common/os_error_platform.h"

namespace spotra::os_error_platform {

std::string errno_message(int errnum) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, errnum) != 0) return "Unknown error";
  return buf;
}

std::string system_message(int code) {
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                       reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len > 0 ? len : 0));
    if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), text.data(), len, nullptr, nullptr);
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  // The system's messages end in ".\r\n"; the text is used inside a longer line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) text = "Unknown error";
  return text;
}

bool is_not_found_code(int code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace spotra::os_error_platform
