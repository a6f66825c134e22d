// The write loop: POSIX write(), which the Windows C runtime also offers.
#include "common/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"

namespace spotra {

Status write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    const auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_status(errno);
    }
    if (n == 0) return Status::io_error("failed to write whole buffer");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status();
}

}  // namespace spotra
