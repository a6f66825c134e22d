// Linux form: descriptor 2 goes to /dev/null; the saved descriptor is above 2 and closed on exec.
#include <fcntl.h>
#include <unistd.h>

#include "engine/quiet_stderr_platform.h"

namespace spotra::quiet_stderr_platform {

int hide_stderr() {
  // A process without a standard error has nothing to hide: descriptor 2 stays as it is.
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) return -1;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
    ::close(saved);
    saved = -1;
  }
  if (null >= 0) ::close(null);
  return saved;
}

void restore_stderr(int saved) {
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace spotra::quiet_stderr_platform
