// Linux form of the error texts: system error codes are errno values.
#include <cerrno>
#include <cstring>

#include "common/os_error_platform.h"

namespace spotra::os_error_platform {

std::string errno_message(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer to the message (maybe a static string, maybe buf).
  return ::strerror_r(errnum, buf, sizeof buf);
}

std::string system_message(int code) { return errno_message(code); }

bool is_not_found_code(int code) { return code == ENOENT; }

}  // namespace spotra::os_error_platform
