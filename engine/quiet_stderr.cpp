#include "engine/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace spotra {
namespace {

std::mutex quiet_mutex;
int depth = 0;
int saved_stderr = -1;  // the real standard error while it is replaced; -1 when nothing was replaced

}  // namespace

QuietStderr::QuietStderr() {
  std::lock_guard lock(quiet_mutex);
  if (depth++ > 0) return;
  std::fflush(stderr);
  // A process without a standard error has nothing to hide: descriptor 2 stays as it is.
  saved_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_stderr < 0) return;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
    ::close(saved_stderr);
    saved_stderr = -1;
  }
  if (null >= 0) ::close(null);
}

QuietStderr::~QuietStderr() {
  std::lock_guard lock(quiet_mutex);
  if (--depth > 0 || saved_stderr < 0) return;
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);
  saved_stderr = -1;
}

}  // namespace spotra
