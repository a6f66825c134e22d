// Linux form of output_folder.h's folders: a descriptor (O_PATH) on the folder, reached one
// component at a time from the root or the current folder, each missing one made with mkdirat in
// the folder opened before it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/output_folder.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

constexpr int FOLDER_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(-1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int open_folder_at(int parent, const char* name, int extra_flags) {
  for (;;) {
    const int fd = ::openat(parent, name, FOLDER_FLAGS | extra_flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Opens, and creates when missing, the folder `name` in `parent`. `last`: the folder asked for,
// not one above it (a file in its way is "File exists", as mkdir says; further up "Not a
// directory").
Result<int> step_into(int parent, const std::string& name, bool last) {
  int fd = open_folder_at(parent, name.c_str(), 0);
  if (fd >= 0) return fd;
  int err = errno;
  if (err == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0777) == 0) {
      // Made here and now: it must still be the folder just made, not a link put in its place.
      fd = open_folder_at(parent, name.c_str(), O_NOFOLLOW);
      if (fd >= 0) return fd;
      return os_error_status(errno);
    }
    err = errno;
    if (err == EEXIST) {
      // Made by someone else meanwhile: taken as a folder that was there before.
      fd = open_folder_at(parent, name.c_str(), 0);
      if (fd >= 0) return fd;
      err = errno;
    }
  }
  if (err == ENOTDIR && last) err = EEXIST;
  return os_error_status(err);
}

}  // namespace

Result<OutputFolder> OutputFolder::create(const fs::path& dir) {
  OutputFolder folder(dir);
  const std::string& text = dir.native();
  Fd current(open_folder_at(AT_FDCWD, !text.empty() && text[0] == '/' ? "/" : ".", 0));
  if (current.get() < 0) return os_error_status(errno);
  // The components, without empty ones (doubled or trailing slashes) and "."; ".." is stepped
  // through as the system does.
  std::vector<std::string> names;
  for (size_t begin = 0; begin <= text.size();) {
    size_t end = text.find('/', begin);
    if (end == std::string::npos) end = text.size();
    std::string name = text.substr(begin, end - begin);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    begin = end + 1;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    Result<int> next = step_into(current.get(), names[i], i + 1 == names.size());
    if (!next.ok()) return next.status();
    current.reset(*next);
  }
  folder.fd_ = current.release();
  return folder;
}

Result<OutputFolder> OutputFolder::open(const fs::path& dir) {
  OutputFolder folder(dir);
  folder.fd_ = open_folder_at(AT_FDCWD, dir.empty() ? "." : dir.c_str(), 0);
  if (folder.fd_ < 0) return os_error_status(errno);
  return folder;
}

OutputFolder::OutputFolder(OutputFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

OutputFolder& OutputFolder::operator=(OutputFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OutputFolder::~OutputFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> OutputFolder::identity_of(const fs::path& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, 0) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace spotra
