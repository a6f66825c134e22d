#include "desktop/models/download_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/testing/file_contents.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() : fd_(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() { ::close(fd_); }
  int fd() const { return fd_; }
  fs::path lock_path() const { return dir_ / DownloadLock::FILE_NAME; }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  int fd_;
};

// Another program holding the lock: a child that takes the flock on the lock file and waits to be
// killed. Ends the child when destroyed.
class OtherHolder {
 public:
  explicit OtherHolder(const fs::path& lock_path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~OtherHolder() { kill(); }
  bool locked() const { return locked_; }
  // Ends the holder as a crash would (SIGKILL): the system drops its lock.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST(DownloadLock, OneHolderAtATimeInThisProcessAndAnother) {
  Folder folder;
  {
    DownloadLock first;
    ASSERT_OK(first.acquire(folder.fd()));
    EXPECT_TRUE(first.held());
    DownloadLock second;  // a second run of this process
    EXPECT_ERROR_TEXT(second.acquire(folder.fd()), "a download is already in progress");
    EXPECT_FALSE(second.held());
    OtherHolder other(folder.lock_path());
    EXPECT_FALSE(other.locked()) << "another program took the lock while a run held it";
  }
  // Released with the run: another program takes it, and then this process is refused.
  OtherHolder other(folder.lock_path());
  ASSERT_TRUE(other.locked());
  DownloadLock refused;
  EXPECT_ERROR_TEXT(refused.acquire(folder.fd()), "a download is already in progress");
  // A holder that dies leaves no stale lock.
  other.kill();
  DownloadLock after_crash;
  EXPECT_OK(after_crash.acquire(folder.fd()));
}

// Whatever lies at the lock file's name, the lock is taken on a regular file of the folder's own
// and nothing outside the folder is opened, created or changed.
TEST(DownloadLock, WhatLiesAtTheNameIsNeverFollowed) {
  testing::TempDir outside;
  const fs::path target = outside / "target";
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> place;
    std::string target_after;  // the file outside, "<absent>" when it must not exist
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, "<absent>"},
      {"an old lock file", [](const fs::path& at) { std::ofstream(at) << "old"; }, "<absent>"},
      {"a link to a file elsewhere",
       [&](const fs::path& at) {
         std::ofstream(target) << "keep";
         fs::create_symlink(target, at);
       },
       "keep"},
      {"a link to nothing (an open would create its target)",
       [&](const fs::path& at) { fs::create_symlink(target, at); }, "<absent>"},
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(target);
    Folder folder;
    c.place(folder.lock_path());
    DownloadLock lock;
    ASSERT_OK(lock.acquire(folder.fd()));
    EXPECT_EQ(fs::symlink_status(folder.lock_path()).type(), fs::file_type::regular);
    EXPECT_EQ(testing::file_contents(target), c.target_after);
    // And it is that file that is locked.
    OtherHolder other(folder.lock_path());
    EXPECT_FALSE(other.locked());
  }
}

TEST(DownloadLock, AFolderAtTheNameIsAClearError) {
  Folder folder;
  fs::create_directory(folder.lock_path());
  DownloadLock lock;
  EXPECT_ERROR_TEXT(lock.acquire(folder.fd()), "cannot lock the model download: Is a directory (os error 21)");
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(fs::is_directory(folder.lock_path()));
}

}  // namespace
}  // namespace spotra
