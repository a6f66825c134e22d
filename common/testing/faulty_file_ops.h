// FaultyFileOps: FileOps that makes the real system calls except the ones a test tells it to fail
// (with an errno of the test's choosing), records every call it sees, and runs a test hook before
// each call (to look at the temporary file while it exists, for instance). For tests.
#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/file_ops.h"

namespace spotra::testing {

class FaultyFileOps final : public FileOps {
 public:
  enum class Op { kOpen, kWrite, kFchmod, kFsync, kClose, kRename, kUnlink };

  // The next calls of `op` fail with `err` (all of them, until cleared).
  void fail(Op op, int err) { failures_[op] = err; }
  void clear() { failures_.clear(); }

  // Runs before every call with the call's kind and its descriptor (-1 for calls by path).
  std::function<void(Op, int fd)> before;
  // The kinds of the calls made, in order.
  std::vector<Op> calls;
  // The path of the last file opened (the temporary file of an atomic write).
  std::filesystem::path::string_type opened;

  int open(const NativePathChar* path, int flags, mode_t mode) override {
    if (!enter(Op::kOpen, -1)) return -1;
    opened = path;
    return system_file_ops().open(path, flags, mode);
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
    const int rc = system_file_ops().close(fd);
    if (!ok) {
      errno = err;
      return -1;
    }
    return rc;
  }
  int rename(const NativePathChar* from, const NativePathChar* to) override {
    return enter(Op::kRename, -1) ? system_file_ops().rename(from, to) : -1;
  }
  int unlink(const NativePathChar* path) override {
    return enter(Op::kUnlink, -1) ? system_file_ops().unlink(path) : -1;
  }

 private:
  // Records the call and runs the hook; false (with errno set) when the call is to fail.
  bool enter(Op op, int fd) {
    calls.push_back(op);
    if (before) before(op, fd);
    auto it = failures_.find(op);
    if (it == failures_.end()) return true;
    errno = it->second;
    return false;
  }

  std::map<Op, int> failures_;
};

}  // namespace spotra::testing
