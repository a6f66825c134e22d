// Test helpers for reading a file's bytes back (or learning that it does not exist).
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace spotra::testing {

// The marker that file_contents() gives for a file that cannot be opened.
inline constexpr const char* ABSENT = "<absent>";

// The file's bytes, or "<absent>" when it cannot be opened.
inline std::string file_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ABSENT;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace spotra::testing
