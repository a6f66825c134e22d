// The system-specific pieces under os_error.cpp, one form per system (os_error_posix.cpp,
// os_error_windows.cpp). Internal to spotra-common.
// Thread safety: the functions may be called from any thread.
#pragma once

#include <string>

namespace spotra::os_error_platform {

// The C library's message for an errno value ("No such file or directory").
std::string errno_message(int errnum);

// The system's message for a code of std::system_category (errno values on Linux, the system's
// own error codes on Windows), without a final period or line break.
std::string system_message(int code);

// Whether a code of std::system_category means that the file or folder does not exist.
bool is_not_found_code(int code);

}  // namespace spotra::os_error_platform
