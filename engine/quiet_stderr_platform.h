// The system-specific pieces under quiet_stderr.cpp (quiet_stderr_posix.cpp,
// quiet_stderr_windows.cpp). Internal to spotra-engine; called under QuietStderr's lock.
#pragma once

namespace spotra::quiet_stderr_platform {

// Points descriptor 2 at the null device and returns a descriptor of what it was, or -1 when there
// was no standard error (or it could not be replaced; then nothing changed).
int hide_stderr();

// Puts `saved` (from hide_stderr) back as descriptor 2 and closes it.
void restore_stderr(int saved);

}  // namespace spotra::quiet_stderr_platform
