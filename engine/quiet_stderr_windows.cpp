// Windows form: the C runtime's descriptor 2 goes to the NUL device (the runtime points the
// process's standard error handle along with it); the saved descriptor is not inherited.
#include <fcntl.h>
#include <io.h>

#include "engine/quiet_stderr_platform.h"

namespace spotra::quiet_stderr_platform {

int hide_stderr() {
  // A process without a standard error has nothing to hide: descriptor 2 stays as it is.
  int saved = ::_dup(2);
  if (saved < 0) return -1;
  const int null = ::_open("NUL", _O_WRONLY | _O_BINARY | _O_NOINHERIT);
  if (null < 0 || ::_dup2(null, 2) < 0) {
    ::_close(saved);
    saved = -1;
  }
  if (null >= 0) ::_close(null);
  return saved;
}

void restore_stderr(int saved) {
  ::_dup2(saved, 2);
  ::_close(saved);
}

}  // namespace spotra::quiet_stderr_platform
