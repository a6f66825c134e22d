// Linux half of system_errors.h: errno values.
#include <cerrno>

#include "common/os_error.h"
#include "common/testing/system_errors.h"

namespace spotra::testing {

std::string missing_file_error() { return os_error_text(ENOENT); }
// Same ENOENT as a missing file, because POSIX reports a missing folder anywhere along the path as
// ENOENT, even when the call creates a file.
std::string missing_folder_error() { return os_error_text(ENOENT); }
std::string folder_as_file_error() { return os_error_text(EISDIR); }
std::string file_exists_error() { return os_error_text(EEXIST); }
// ENOTDIR, because a file that stands as a folder inside the path cannot be passed through.
std::string file_as_folder_error() { return os_error_text(ENOTDIR); }
std::string name_too_long_error() { return os_error_text(ENAMETOOLONG); }

}  // namespace spotra::testing
