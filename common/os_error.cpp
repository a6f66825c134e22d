/*
 * Turns errno values and std::error_code into the user-visible "{message} (os error {code})" text
 * and a Status, with the system-specific message lookup and not-found test taken from
 * os_error_platform.
 */
#include "common/os_error.h"

#include <cerrno>

#include "common/os_error_platform.h"

namespace spotra {

std::string os_error_text(int errnum) {
  return os_error_platform::errno_message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  // System-category codes are the platform's own codes (errno on Linux, Windows error codes), so
  // they need system_message; generic-category codes are errno values and reuse the int overload.
  if (ec.category() == std::system_category()) {
    return os_error_platform::system_message(ec.value()) + " (os error " + std::to_string(ec.value()) + ")";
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
    // On Windows both file-not-found and path-not-found codes count as NotFound, unlike the single
    // ENOENT check for errno values.
    if (os_error_platform::is_not_found_code(ec.value())) return Status::not_found(os_error_text(ec));
    return Status::io_error(os_error_text(ec));
  }
  if (ec.category() == std::generic_category()) return os_error_status(ec.value());
  return Status::io_error(ec.message());
}

}  // namespace spotra
