#include "engine/quiet_stderr.h"

#include <cstdio>
#include <mutex>

#include "engine/quiet_stderr_platform.h"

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
  saved_stderr = quiet_stderr_platform::hide_stderr();
}

QuietStderr::~QuietStderr() {
  std::lock_guard lock(quiet_mutex);
  if (--depth > 0 || saved_stderr < 0) return;
  std::fflush(stderr);
  quiet_stderr_platform::restore_stderr(saved_stderr);
  saved_stderr = -1;
}

}  // namespace spotra
