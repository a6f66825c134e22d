// Windows half of system_errors.h: the codes that the system's file calls give (CreateFileW,
// CreateDirectoryW, MoveFileExW), and the one the file helpers give for an overlong name before
// any call. A folder below a file fails where the file stands: creating that folder finds the file.
#include <windows.h>

#include <system_error>

#include "common/os_error.h"
#include "common/testing/system_errors.h"

namespace spotra::testing {
namespace {

std::string text_of(DWORD code) {
  return os_error_text(std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

std::string missing_file_error() { return text_of(ERROR_FILE_NOT_FOUND); }
// The folder is opened before any file in it is created: the folder is the file not found.
std::string missing_folder_error() { return text_of(ERROR_FILE_NOT_FOUND); }
std::string folder_as_file_error() { return text_of(ERROR_ACCESS_DENIED); }
std::string file_exists_error() { return text_of(ERROR_ALREADY_EXISTS); }
std::string file_as_folder_error() { return text_of(ERROR_ALREADY_EXISTS); }
std::string name_too_long_error() { return text_of(ERROR_FILENAME_EXCED_RANGE); }

}  // namespace spotra::testing
