// The system's error texts for the failures that tests shared by both systems provoke, so that a
// test states one expectation everywhere: the C library's text for an errno value on Linux, the
// system's own message and error code of the failing call on Windows (system_errors_posix.cpp,
// system_errors_windows.cpp). For tests.
#pragma once

#include <string>

namespace spotra::testing {

// Opening for reading a file that does not exist.
std::string missing_file_error();
// Creating a file in a folder that does not exist.
std::string missing_folder_error();
// Opening a folder for reading as a file, or renaming a file over a folder.
std::string folder_as_file_error();
// Creating a folder where a file of that name stands.
std::string file_exists_error();
// Creating a folder below a file, as though the file were a folder.
std::string file_as_folder_error();
// Creating a file whose name is longer than the file system takes.
std::string name_too_long_error();

}  // namespace spotra::testing
