// TempDir: a fresh folder under the system's temporary folder, removed with everything in it when
// the object goes out of scope. For tests.
#pragma once

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace spotra::testing {

#ifdef _WIN32
// Removes the folder `dir` with everything in it through the "\\?\" form of the paths, which
// Windows takes at any length (std::filesystem::remove_all fails past 260 characters).
// `dir` is absolute. Failures are ignored. (temp_dir_windows.cpp)
void remove_long_tree(const std::filesystem::path& dir);
#endif

class TempDir {
 public:
  TempDir() {
    // A random name created with create_directory, which fails on an existing folder (as mkdtemp).
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng(std::random_device{}());
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "spotra-test-";
      for (int i = 0; i < 10; ++i) name += ALPHABET[rng() % (sizeof ALPHABET - 1)];
      if (std::filesystem::create_directory(base / name)) {
        path_ = base / name;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
#ifdef _WIN32
    if (ec) remove_long_tree(path_);  // tests of long paths make paths past 260 characters
#endif
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

}  // namespace spotra::testing
