// OutputFolder: a folder opened once, into which files are then written by name; PendingFile: one
// such file being written under a temporary name until it replaces its final name.
//
//   auto folder = OutputFolder::create("out/cut-outs");          // made with its parents, opened
//   if (!folder.ok()) return folder.status();
//   Status s = folder->write_file_with("a.png", produce);         // temporary file, fsync, placed
//
// On Linux the folder is held as a descriptor and every file is created (openat, O_EXCL and
// O_NOFOLLOW), renamed (renameat) and removed (unlinkat) relative to it: once opened, the folder
// is the one written into, whatever later happens to its path (renamed away, swapped for a link to
// another folder). On Windows files are named by path; the folder is held open without delete
// sharing, so that it can be neither renamed nor removed (nor so swapped) while it is held.
//
// Errors carry the operating system's own text (os_error.h); on Windows the system's message and
// error code of the failing call.
// Thread safety: an OutputFolder may be used from several threads at once (its methods only read
// it); a PendingFile belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "common/file_identity.h"
#include "common/file_io.h"
#include "common/file_ops.h"
#include "common/result.h"

namespace spotra {

class PendingFile;

class OutputFolder {
 public:
  // Creates `dir` with every missing folder above it and opens it. A folder this call creates is
  // opened without following links, so that one swapped for a link right after its creation is
  // refused ("Not a directory (os error 20)" or the system's text for a link) instead of leading
  // somewhere else; folders that were there before are taken as they are (a link to a folder
  // serves). The empty path is the current folder; on Windows a drive ("C:", "C:\") is a folder. A
  // file in the way of the last folder fails with "File exists (os error 17)", one further up with
  // "Not a directory (os error 20)" (on Windows with the system's text and code, see
  // ensure_directories in path_util.h).
  static Result<OutputFolder> create(const std::filesystem::path& dir);

  // Opens the existing folder `dir` (links followed); the empty path is the current folder.
  static Result<OutputFolder> open(const std::filesystem::path& dir);

  OutputFolder(OutputFolder&& other) noexcept;
  OutputFolder& operator=(OutputFolder&& other) noexcept;
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  ~OutputFolder();

  // The folder's path as it was given.
  const std::filesystem::path& path() const { return path_; }
  // The path of the file `name` in this folder, as texts show it (a bare name for the empty path).
  std::filesystem::path file_path(const std::filesystem::path& name) const { return path_ / name; }

  // Which file the entry `name` is (links followed); nothing when there is none.
  std::optional<FileIdentity> identity_of(const std::filesystem::path& name) const;

  // Starts the file `name`: a new temporary file in this folder, to be written, flushed and put in
  // place of `name` (see PendingFile). `name` must be a single file name. A name the file system
  // cannot hold is refused before anything is created ("File name too long (os error 36)"; on
  // Windows the system's text for ERROR_FILENAME_EXCED_RANGE, code 206).
  // REQUIRES: this folder outlives the PendingFile.
  Result<PendingFile> begin_file(const std::filesystem::path& name, const AtomicWriteOptions& options = {}) const;

  // The whole atomic write of write_file_atomically_with (file_io.h), by name in this folder.
  Status write_file_with(const std::filesystem::path& name,
                         const std::function<Status(const ByteWriter& write)>& produce,
                         const AtomicWriteOptions& options = {}) const;

  FolderRef ref() const { return {fd_, &path_}; }

 private:
  explicit OutputFolder(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  int fd_ = -1;          // Linux: the folder's descriptor
  void* pin_ = nullptr;  // Windows: the handle that keeps the folder in its place
};

// A file being written until it replaces its final name. Where the system can, it is a file that
// the system removes when it is closed or the process ends, unless it was placed: on Linux an
// unnamed file (O_TMPFILE) that is linked to its name once complete, on Windows a file under a
// temporary name marked for deletion until it is renamed by its handle (FileOps::open_temporary,
// FileOps::place), so that even a killed process leaves no temporary file behind. Elsewhere (a
// file system without unnamed files, Linux without /proc) it is an ordinary file under a temporary
// name ("." + name + ".tmp-" + 6 random letters) that a kill leaves behind. write() appends;
// commit() (or sync() then publish()) flushes it to the disk and gives it the final name,
// replacing an existing file there (a link there is replaced, never followed). A PendingFile
// destroyed before it was published closes and removes its file, and any failure removes it too:
// the final name only ever holds a whole file. Move-only.
class PendingFile {
 public:
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Appends `bytes`. The first failure is kept: later writes, sync and publish fail with it.
  Status write(std::span<const uint8_t> bytes);
  // Waits until the content is on the disk (fsync); a file under a temporary name is closed.
  Status sync();
  // Gives the synced file its final name and closes it. REQUIRES: sync() succeeded.
  Status publish();
  // sync(), then publish().
  Status commit();

 private:
  friend class OutputFolder;
  PendingFile(const OutputFolder& folder, FileOps& ops, std::filesystem::path::string_type temp,
              std::filesystem::path::string_type name, int fd, bool removed_on_close)
      : folder_(&folder),
        ops_(&ops),
        temp_(std::move(temp)),
        name_(std::move(name)),
        fd_(fd),
        removed_on_close_(removed_on_close) {}
  // Closes the descriptor when still open, removes the temporary file; the error's Status.
  Status fail(const std::error_code& err);
  void discard();

  const OutputFolder* folder_;
  FileOps* ops_;
  std::filesystem::path::string_type temp_;
  std::filesystem::path::string_type name_;
  int fd_;                  // -1 once closed
  bool removed_on_close_;   // opened by FileOps::open_temporary: the system removes it unless placed
  std::error_code failed_;  // the first failed write's error
  bool synced_ = false;     // sync() succeeded
  bool done_ = false;       // published or discarded
};

}  // namespace spotra
