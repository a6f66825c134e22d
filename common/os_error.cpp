#include "common/os_error.h"

#include <cerrno>
#include <cstring>

namespace spotra {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message (maybe a static string, maybe buf).
  const char* msg = ::strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Status os_error_status(int errnum) {
  if (errnum == ENOENT) return Status::not_found(os_error_text(errnum));
  return Status::io_error(os_error_text(errnum));
}

Status os_error_status(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_status(ec.value());
  }
  return Status::io_error(ec.message());
}

}  // namespace spotra
