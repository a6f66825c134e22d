// FaultyFileOps: FileOps that makes the real system calls except the ones a test tells it to fail
// (with an errno of the test's choosing), records every call it sees, and runs a test hook before
// each call (to look at the temporary file while it exists, for instance). Calls may come from
// several threads; they are recorded one at a time. For tests.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_ops.h"

namespace spotra::testing {

class FaultyFileOps final : public FileOps {
 public:
  // open_temporary() counts as kOpen.
  enum class Op { kOpen, kWrite, kFchmod, kFsync, kClose, kRename, kUnlink, kPlace };

  // open_temporary() answers EOPNOTSUPP, as on a file system without such files: writes then go
  // through a file under a temporary name.
  bool no_temporary_files = false;

  // The next calls of `op` fail with `err` (all of them, until cleared).
  void fail(Op op, int err) {
    std::lock_guard lock(mu_);
    failures_[op] = err;
  }
  // Only the calls of `op` on the file `name` fail with `err`: the calls by name that name it or
  // its temporary file (".{name}.tmp-..."), and the calls on the descriptor such an open gave.
  void fail_file(Op op, std::filesystem::path name, int err) {
    std::lock_guard lock(mu_);
    file_failures_[op] = {std::move(name), err};
  }
  void clear() {
    std::lock_guard lock(mu_);
    failures_.clear();
    file_failures_.clear();
  }

  // Runs before every call with the call's kind and its descriptor (-1 for calls by name).
  std::function<void(Op, int fd)> before;
  // The kinds of the calls made, in order.
  std::vector<Op> calls;
  // The path of the last file opened (the temporary file of an atomic write).
  std::filesystem::path opened;
  // The final names that renames and placings gave, in order.
  std::vector<std::filesystem::path> renamed;

  int open(FolderRef folder, const NativePathChar* name, int flags, mode_t mode) override {
    if (!enter(Op::kOpen, -1, name)) return -1;
    const int fd = system_file_ops().open(folder, name, flags, mode);
    std::lock_guard lock(mu_);
    opened = folder.path ? *folder.path / name : std::filesystem::path(name);
    if (fd >= 0) names_[fd] = name;
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return enter(Op::kWrite, fd) ? system_file_ops().write(fd, data, size) : -1;
  }
  int fchmod(int fd, mode_t mode) override { return enter(Op::kFchmod, fd) ? system_file_ops().fchmod(fd, mode) : -1; }
  int fsync(int fd) override { return enter(Op::kFsync, fd) ? system_file_ops().fsync(fd) : -1; }
  int close(int fd) override {
    // A failing close still releases the descriptor, as the system call does.
    const bool ok = enter(Op::kClose, fd);
    const int err = errno;
    {
      std::lock_guard lock(mu_);
      names_.erase(fd);
    }
    const int rc = system_file_ops().close(fd);
    if (!ok) {
      errno = err;
      return -1;
    }
    return rc;
  }
  int rename(FolderRef folder, const NativePathChar* from, const NativePathChar* to) override {
    if (!enter(Op::kRename, -1, to)) return -1;
    const int rc = system_file_ops().rename(folder, from, to);
    if (rc == 0) {
      std::lock_guard lock(mu_);
      renamed.emplace_back(to);
    }
    return rc;
  }
  int unlink(FolderRef folder, const NativePathChar* name) override {
    return enter(Op::kUnlink, -1, name) ? system_file_ops().unlink(folder, name) : -1;
  }
  int open_temporary(FolderRef folder, const NativePathChar* temp, mode_t mode) override {
    if (!enter(Op::kOpen, -1, temp)) return -1;
    if (no_temporary_files) {
      injected_ = true;
      errno = EOPNOTSUPP;
      return -1;
    }
    const int fd = system_file_ops().open_temporary(folder, temp, mode);
    std::lock_guard lock(mu_);
    opened = folder.path ? *folder.path / temp : std::filesystem::path(temp);
    if (fd >= 0) names_[fd] = temp;
    return fd;
  }
  int place(int fd, FolderRef folder, const NativePathChar* temp, const NativePathChar* name) override {
    if (!enter(Op::kPlace, fd)) return -1;
    const int rc = system_file_ops().place(fd, folder, temp, name);
    if (rc == 0) {
      std::lock_guard lock(mu_);
      renamed.emplace_back(name);
    }
    return rc;
  }
  // An injected failure's errno, else the error of the system's own call (on this thread).
  std::error_code last_error() const override {
    return injected_ ? std::error_code(errno, std::generic_category()) : system_file_ops().last_error();
  }

 private:
  // Records the call and runs the hook; false (with errno set) when the call is to fail.
  // `name`: the file named by a call by name; calls on a descriptor look up the name it was opened by.
  bool enter(Op op, int fd, std::filesystem::path::string_type name = {}) {
    std::unique_lock lock(mu_);
    calls.push_back(op);
    if (fd >= 0) {
      auto known = names_.find(fd);
      if (known != names_.end()) name = known->second;
    }
    lock.unlock();
    if (before) before(op, fd);
    lock.lock();
    injected_ = true;
    if (auto f = file_failures_.find(op); f != file_failures_.end() && names_file(name, f->second.first.native())) {
      errno = f->second.second;
      return false;
    }
    auto it = failures_.find(op);
    if (it != failures_.end()) {
      errno = it->second;
      return false;
    }
    injected_ = false;
    return true;
  }

  // Whether `name` is `file` or its temporary file.
  static bool names_file(const std::filesystem::path::string_type& name,
                         const std::filesystem::path::string_type& file) {
    if (name == file) return true;
    using Char = std::filesystem::path::value_type;
    const std::filesystem::path::string_type prefix =
        std::filesystem::path::string_type(1, Char('.')) + file + Char('.');
    return name.compare(0, prefix.size(), prefix) == 0;
  }

  std::mutex mu_;
  static inline thread_local bool injected_ = false;  // this thread's last call was made to fail
  std::map<Op, int> failures_;
  std::map<Op, std::pair<std::filesystem::path, int>> file_failures_;  // the file and the errno
  std::map<int, std::filesystem::path::string_type> names_;            // open descriptors' names
};

}  // namespace spotra::testing
