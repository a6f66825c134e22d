// Linux helpers for the tests of the output-folder race: a folder swapped for a link to another
// folder, in one atomic step (renameat2 RENAME_EXCHANGE), as a hostile process would do it
// between the creation of an output folder and the writing of its files. For tests.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace spotra::testing {

// Puts a link to `target` where the folder `folder` is and the folder at `folder` + ".moved", in one
// step: `folder` never disappears for a moment. False when `folder` is not a folder (or the system
// refuses).
inline bool swap_folder_for_link(const std::filesystem::path& folder, const std::filesystem::path& target) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::filesystem::path moved = folder.string() + ".moved";
  if (::symlink(target.c_str(), moved.c_str()) != 0) return false;
  if (::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    ::unlink(moved.c_str());
    return false;
  }
  return true;
}

// Swaps each of `folders`, in order, for a link to `target` as soon as it appears as a folder (or,
// with a `trigger` name, as soon as a file of that name appears in it), on a thread of its own,
// until all are swapped or `stop` is called (or a minute has passed).
class FolderSwapper {
 public:
  FolderSwapper(std::vector<std::filesystem::path> folders, std::filesystem::path target,
                std::filesystem::path trigger = {})
      : folders_(std::move(folders)), target_(std::move(target)), trigger_(std::move(trigger)) {
    thread_ = std::thread([this] { run(); });
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;
  ~FolderSwapper() { stop(); }

  // Ends the thread; the number of folders it swapped.
  size_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swapped_;
  }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (const std::filesystem::path& folder : folders_) {
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        struct stat st;
        const bool ready = trigger_.empty() || ::lstat((folder / trigger_).c_str(), &st) == 0;
        if (ready && swap_folder_for_link(folder, target_)) {
          ++swapped_;
          break;
        }
        std::this_thread::yield();
      }
    }
  }

  std::vector<std::filesystem::path> folders_;
  std::filesystem::path target_;
  std::filesystem::path trigger_;
  std::atomic<bool> stop_{false};
  size_t swapped_ = 0;
  std::thread thread_;
};

}  // namespace spotra::testing
