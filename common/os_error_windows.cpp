// Windows form of os_error.cpp: C runtime errno values get the C runtime's text; system error codes
// (GetLastError, std::system_category) get the system's own message from FormatMessageW, as UTF-8.
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"

namespace spotra {

namespace {

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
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

bool is_not_found(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

std::string os_error_text(int errnum) {
  char buf[256];
  if (::strerror_s(buf, sizeof buf, errnum) != 0) std::strcpy(buf, "Unknown error");
  return std::string(buf) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    return system_message(static_cast<DWORD>(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  if (ec.category() == std::generic_category()) return os_error_text(ec.value());
  return ec.message();
}

Status os_error_status(int errnum) {
  if (errnum == ENOENT) return Status::not_found(os_error_text(errnum));
  return Status::io_error(os_error_text(errnum));
}

Status os_error_status(const std::error_code& ec) {
  if (ec.category() == std::system_category()) {
    if (is_not_found(static_cast<DWORD>(ec.value()))) return Status::not_found(os_error_text(ec));
    return Status::io_error(os_error_text(ec));
  }
  if (ec.category() == std::generic_category()) return os_error_status(ec.value());
  return Status::io_error(ec.message());
}

}  // namespace spotra
