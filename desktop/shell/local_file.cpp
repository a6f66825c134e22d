/*
 * Serves preview files for the local-file protocol. A request path is percent-decoded and screened
 * by decoded_request_path, then matched against the allowed folder by below. It is then opened
 * beneath a descriptor of that folder, through openat2 when the kernel offers it and component by
 * component otherwise, and checked with fstat to be a regular file. open_refusal turns open errors
 * into statuses. The resulting LocalFile owns the descriptor and reads with pread, so later reads
 * follow the opened file, not its name; parse_byte_range separately turns a Range header into an
 * inclusive range or a refusal.
 */
#include "desktop/shell/local_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "common/os_error.h"
#include "desktop/shell/asset_source.h"
#include "desktop/shell/local_file_test_helper.h"

namespace spotra {
namespace fs = std::filesystem;

namespace {

// Changed only through the test helper; while true, open_beneath_openat2 reports the call as
// unavailable, so every open takes the component walk.
std::atomic<bool> openat2_disabled{false};

// The request's file path, decoded and checked for the forms that never name a preview.
Result<std::string> decoded_request_path(std::string_view url_path) {
  const auto refused = [](const std::string& why) { return Status::invalid_argument("local file refused: " + why); };
  if (url_path.empty() || url_path.front() != '/') return refused("not an absolute path");
  // The first slash is the URL's own; the rest decodes to the absolute file path, so
  // "/%2Fhome%2Fa.jpg" gives "/home/a.jpg".
  std::string decoded = percent_decode(url_path.substr(1));
  if (decoded.empty() || decoded.front() != '/') return refused("not an absolute path");
  // A NUL would cut the path short at the system call; a backslash is refused outright rather than
  // read as a separator.
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) {
    return refused("invalid character");
  }
  // Decoding once gives the path; an escape still present was encoded twice to hide a separator.
  for (const char* hidden : {"%2f", "%2F", "%5c", "%5C", "%2e", "%2E"}) {
    if (decoded.find(hidden) != std::string::npos) return refused("encoded separator");
  }
  // Any "." or ".." component is refused rather than resolved, so below never has to reason about
  // climbing out of the folder.
  for (const auto& part : fs::path(decoded)) {
    if (part == ".." || part == ".") return refused("relative component");
  }
  return decoded;
}

// `path` below `folder` at a folder boundary: the part after the folder ("a/b.jpg"), else nothing.
std::optional<std::string> below(const fs::path& path, const fs::path& folder) {
  // The root becomes the folder normalised with exactly one trailing slash, so the prefix test
  // ends at a folder boundary. With folder "/c/view", "/c/viewx/7.jpg" gives nothing and
  // "/c/view/sub/deep.jpg" gives "sub/deep.jpg"; a folder of "/" stays "/".
  std::string root = folder.lexically_normal().native();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/") root += '/';
  const std::string text = path.lexically_normal().native();
  // The folder itself, with or without a trailing slash, is no longer than root and so gives
  // nothing.
  if (text.size() <= root.size() || text.compare(0, root.size(), root) != 0) return std::nullopt;
  return text.substr(root.size());
}

// ENOENT becomes NotFound. ELOOP (a link met with no-follow), EXDEV (a step out of the folder
// under RESOLVE_BENEATH) and ENOTDIR are reported as a link; anything else carries the system's
// text.
Status open_refusal(int err) {
  if (err == ENOENT) return Status::not_found("local file not found");
  if (err == ELOOP || err == EXDEV || err == ENOTDIR) return Status::invalid_argument("local file refused: a link");
  return os_error_status(err);
}

// O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the fstat check then
// refuses it as not a file.
constexpr int FILE_FLAGS = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

// openat2 beneath `dir`, no link followed: the descriptor, -1 with errno, or -2 when the kernel
// (or a filter in front of it) does not offer the call.
int open_beneath_openat2(int dir, const std::string& relative) {
  if (openat2_disabled.load()) return -2;
  open_how how{};
  how.flags = FILE_FLAGS;
  // RESOLVE_BENEATH fails with EXDEV on any step out of dir, and RESOLVE_NO_SYMLINKS fails with
  // ELOOP on any symbolic link along the path.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
  // ENOSYS (no such call) and EPERM (taken as a filter refusing it) turn into the fallback rather
  // than a failed request.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return -2;
  return static_cast<int>(fd);
}

// The same, one component at a time: each folder opened with O_NOFOLLOW from the descriptor of
// the one before, the file last.
int open_beneath_by_component(int dir, const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on '/' and skips empty pieces, so "sub//deep.jpg" gives ["sub", "deep.jpg"]. After a
  // trailing slash start reaches size, and that round adds nothing.
  while (start <= relative.size()) {
    const size_t slash = std::min(relative.find('/', start), relative.size());
    if (slash > start) parts.push_back(relative.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty() || relative.back() == '/') {
    errno = EISDIR;  // a folder, where a file was asked for
    return -1;
  }
  // A duplicate lets the loop close current after every step without ever closing the caller's
  // dir.
  int current = ::dup(dir);
  if (current < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_PATH opens the folder only for lookup. With O_DIRECTORY and O_NOFOLLOW, a symbolic link
    // here fails with ENOTDIR. errno is saved before close can change it.
    const int next = ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(current);
    if (next < 0) {
      errno = err == ENOTDIR ? ELOOP : err;  // a link where a folder was expected
      return -1;
    }
    current = next;
  }
  // O_NOFOLLOW makes a link as the last component fail with ELOOP; errno is restored after close
  // so the caller sees the open's error.
  const int fd = ::openat(current, parts.back().c_str(), FILE_FLAGS | O_NOFOLLOW);
  const int err = errno;
  ::close(current);
  errno = err;
  return fd;
}

}  // namespace

void set_local_file_openat2_disabled_for_testing(bool disabled) { openat2_disabled.store(disabled); }

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

// other is left holding -1, so its destructor closes nothing.
LocalFile::LocalFile(LocalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), path_(std::move(other.path_)) {}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  // A self-move changes nothing; otherwise the descriptor held now is closed before other's is
  // taken.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    path_ = std::move(other.path_);
  }
  return *this;
}

int LocalFile::release() { return std::exchange(fd_, -1); }

// Fills a buffer of length bytes with pread at offset + done, retrying on EINTR; pread leaves the
// descriptor's position untouched, so reads do not disturb one another's offsets.
Result<std::string> LocalFile::read(uint64_t offset, uint64_t length) const {
  std::string out;
  out.resize(static_cast<size_t>(length));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::io_error("could not read the file: " + os_error_text(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A zero read means end of file, and the result is cut to what was read: on "JPEGDATA", read(2,
  // 3) gives "EGD" and read(6, 10) gives "TA".
  out.resize(done);
  return out;
}

Result<LocalFile> open_local_file(std::string_view url_path, const fs::path& allowed_folder) {
  Result<std::string> decoded = decoded_request_path(url_path);
  if (!decoded.ok()) return decoded.status();
  const fs::path requested(*decoded);

  // The folder as configured is tried first; if that fails and the folder resolves, its canonical
  // form is tried, so a request naming the folder by its resolved path still matches.
  std::optional<std::string> relative = below(requested, allowed_folder);
  if (!relative) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(allowed_folder, ec);
    if (!ec) relative = below(requested, canonical);
  }
  if (!relative) return Status::invalid_argument("local file refused: outside the allowed folder");

  // The folder itself is the program's own (links in its own path are the user's affair).
  const int dir = ::open(allowed_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Status::not_found("local file refused: no preview folder");
  int fd = open_beneath_openat2(dir, *relative);
  // -2 only means openat2 is unavailable; the same relative path is then walked one component at a
  // time.
  if (fd == -2) fd = open_beneath_by_component(dir, *relative);
  // errno is read before close(dir) can overwrite it.
  const int err = errno;
  ::close(dir);
  if (fd < 0) return open_refusal(err);

  // Wrapping fd at once lets the destructor close it when fstat fails or the file is not regular;
  // on success the descriptor is released into a LocalFile that carries the size.
  LocalFile file(fd, 0, requested);
  struct stat st;
  // fstat reads the opened descriptor, so the type and size are those of the file actually opened,
  // whatever the name refers to now.
  if (::fstat(fd, &st) != 0) return os_error_status(errno);
  if (!S_ISREG(st.st_mode)) return Status::invalid_argument("local file refused: not a file");
  return LocalFile(file.release(), static_cast<uint64_t>(st.st_size), requested);
}

namespace {

// Only decimal digits filling the whole text pass; a sign, a space or a value past 2^64-1
// (reported out of range by from_chars) gives false.
bool parse_u64(std::string_view text, uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
  return err == std::errc() && end == text.data() + text.size();
}

}  // namespace

Result<std::optional<ByteRange>> parse_byte_range(std::string_view header, uint64_t size) {
  constexpr std::string_view PREFIX = "bytes=";
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  header = trim(header);
  // A header without the "bytes=" unit, with several ranges, or without a dash asks for nothing,
  // and the whole file is served.
  if (header.substr(0, PREFIX.size()) != PREFIX) return std::optional<ByteRange>();
  const std::string_view spec = trim(header.substr(PREFIX.size()));
  if (spec.find(',') != std::string_view::npos) return std::optional<ByteRange>();
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>();
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));
  const Status unsatisfiable = Status::invalid_argument("range not satisfiable");

  // Suffix form: "bytes=-100" of 1000 bytes gives 900–999, and "bytes=-5000" is clamped to the
  // whole file, 0–999.
  if (first_text.empty()) {
    uint64_t suffix = 0;
    if (!parse_u64(last_text, suffix)) return std::optional<ByteRange>();
    if (suffix == 0 || size == 0) return unsatisfiable;
    const uint64_t n = suffix < size ? suffix : size;
    return std::optional<ByteRange>(ByteRange{size - n, size - 1});
  }
  uint64_t first = 0;
  if (!parse_u64(first_text, first)) return std::optional<ByteRange>();
  // An open end runs to the last byte: "bytes=100-" of 1000 gives 100–999. For an empty file last
  // stays 0, and the start check below refuses the range.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    if (!parse_u64(last_text, last)) return std::optional<ByteRange>();
    // A reversed range such as "bytes=9-3" counts as malformed, not unsatisfiable, so the whole
    // file is served.
    if (last < first) return std::optional<ByteRange>();
    // An end past the file is cut: "bytes=990-5000" of 1000 gives 990–999.
    if (size > 0 && last > size - 1) last = size - 1;
  }
  // A start at or past the end, as in "bytes=1000-" of 1000, gives the error that is answered with
  // 416.
  if (first >= size) return unsatisfiable;
  return std::optional<ByteRange>(ByteRange{first, last});
}

}  // namespace spotra
