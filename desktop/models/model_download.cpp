// The resumable model download.
#include "desktop/models/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "common/os_error.h"
#include "common/path_util.h"
#include "common/write_all.h"
#include "desktop/models/curl_http_client.h"
#include "desktop/models/download_lock.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/contract/page_protocol.h"

namespace spotra {

const char* const MODEL_BASE_URL = SPOTRA_MODEL_HOST "/models/sam3";

namespace {

constexpr char CANCELLED[] = "download cancelled";

// A file name that stays inside the model folder: not empty, not "." or "..", no separator.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The model folder, opened once for a run: every file of the download is looked up, opened,
// renamed and removed by its name relative to this descriptor, and a link found at one of those
// names is never followed.
class FolderHandle {
 public:
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }

  Status open(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return os_error_status(errno);
    return Status();
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What lies at `name` in the folder, a link not followed.
struct Entry {
  bool present = false;
  bool regular = false;
  bool own = false;  // a regular file with no other name, so that writing it changes nothing else
  uint64_t size = 0;
};
Entry entry_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  const bool regular = S_ISREG(st.st_mode);
  return {true, regular, regular && st.st_nlink == 1, static_cast<uint64_t>(st.st_size)};
}

// The finished file: what the name leads to is a regular file of exactly the listed size. A link
// is followed for this check only (a user may link the model files from a copy elsewhere); the
// download never opens the final name, and a link to a file of another size is replaced by the
// rename, never written through.
bool complete_at(int folder, const ModelFile& file) {
  struct stat st {};
  return ::fstatat(folder, std::string(file.name).c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) == file.size;
}

void remove_at(int folder, const std::string& name) { (void)::unlinkat(folder, name.c_str(), 0); }

// The part file being written: opened for appending or created anew, closed when destroyed.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the existing part file `name` of `folder` for appending. A link there fails the open
  // (O_NOFOLLOW); anything but a regular file with no other name is refused (O_NONBLOCK: a named
  // pipe must not block the open).
  Status open_for_append(int folder, const std::string& name) {
    fd_ = ::openat(folder, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return os_error_status(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error_status(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd_);
      fd_ = -1;
      return Status::io_error(name + " is not a regular file of its own");
    }
    return Status();  // O_NONBLOCK changes nothing for a regular file
  }

  // Creates the part file `name` of `folder` anew: what had the name is removed first, so no old
  // file is ever truncated in place, and the name must then be free (O_EXCL), so a link put there
  // meanwhile is not followed either.
  Status create(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return os_error_status(errno);
    fd_ = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return os_error_status(errno);
    return Status();
  }

  bool is_open() const { return fd_ >= 0; }

  // Writes the whole block; an interrupted write is retried, one that takes no bytes fails.
  Status write(std::span<const uint8_t> bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

  // Flushes the data to the disk (a renamed file must never turn out empty after a crash, as
  // only its size is checked later), reads the file's own size into `size` and closes the file.
  Status close(uint64_t& size) {
    const int fd = fd_;
    fd_ = -1;
    struct stat st {};
    if (::fdatasync(fd) != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return os_error_status(err);
    }
    size = static_cast<uint64_t>(st.st_size);
    if (::close(fd) != 0) return os_error_status(errno);
    return Status();
  }

 private:
  int fd_ = -1;
};

// The first byte and the total of a Content-Range value "bytes {first}-{last}/{total}" ("*" for an
// unknown total: 0). Nothing when it is not that form or the numbers do not fit.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t total = 0;
};
std::optional<ByteRange> parse_content_range(std::string_view value) {
  constexpr std::string_view UNIT = "bytes ";
  if (!value.starts_with(UNIT)) return std::nullopt;
  value.remove_prefix(UNIT.size());
  ByteRange range;
  auto number = [&](uint64_t& out, char end) {
    const auto [next, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || next == value.data()) return false;
    value.remove_prefix(static_cast<size_t>(next - value.data()));
    if (end == '\0') return value.empty();
    if (value.empty() || value.front() != end) return false;
    value.remove_prefix(1);
    return true;
  };
  if (!number(range.first, '-') || !number(range.last, '/')) return std::nullopt;
  if (value == "*") return range.last >= range.first ? std::optional(range) : std::nullopt;
  if (!number(range.total, '\0') || range.last < range.first || range.last >= range.total) return std::nullopt;
  return range;
}

// The validator that lets a later run resume only the same version of the file: a strong ETag, else
// Last-Modified; empty when the answer has neither.
std::string validator_of(const HttpHead& head) {
  if (!head.etag.empty() && !head.etag.starts_with("W/")) return head.etag;
  return head.last_modified;
}

// Whether a resumed answer is of the version whose validator was kept: one of its validators is
// that one, or it names none (a 206 need not repeat Last-Modified, and a server that does not
// tell cannot be caught out).
bool same_version(const HttpHead& head, const std::string& kept) {
  if (head.etag.empty() && head.last_modified.empty()) return true;
  return head.etag == kept || head.last_modified == kept;
}

// The validator kept beside a part file ("{name}.part.validator"), one line; empty when there is
// none (or it is not a regular file).
std::string read_validator(int folder, const std::string& name) {
  constexpr off_t MAX_LENGTH = 1024;
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MAX_LENGTH) {
    text.resize(static_cast<size_t>(st.st_size));
    if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) text.clear();
  }
  ::close(fd);
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return {};
  return text;
}

// Replaces the kept validator with `validator` (none when empty). A validator that cannot be
// written is left out: a later resume then has no If-Range and nothing to compare.
void write_validator(int folder, const std::string& name, const std::string& validator) {
  remove_at(folder, name);
  if (validator.empty()) return;
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const bool whole = ::write(fd, validator.data(), validator.size()) == static_cast<ssize_t>(validator.size());
  ::close(fd);
  if (!whole) remove_at(folder, name);
}

// The codings of a header value that are not in `plain` (comma-separated, any case), as sent.
std::string codings_other_than(std::string_view value, std::initializer_list<std::string_view> plain) {
  std::string other;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token.empty()) continue;
    const bool known = std::any_of(plain.begin(), plain.end(), [token](std::string_view p) {
      return p.size() == token.size() && std::equal(p.begin(), p.end(), token.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
             });
    });
    if (!known) other.append(other.empty() ? "" : ", ").append(token);
  }
  return other;
}

// How the body is encoded when it is not the file's own bytes: "Content-Encoding: gzip" (or a
// transfer coding that the client does not undo itself); empty for a plain body.
std::string body_encoding(const HttpHead& head) {
  if (std::string other = codings_other_than(head.content_encoding, {"identity"}); !other.empty()) {
    return "Content-Encoding: " + other;
  }
  if (std::string other = codings_other_than(head.transfer_encoding, {"chunked", "identity"}); !other.empty()) {
    return "Transfer-Encoding: " + other;
  }
  return {};
}

// Receives one answer into the part file: checks the status, the body's encoding and a resumed
// answer's range and version, chooses append or a new file, writes the chunks, tests the cancel
// flag and the length, and sends throttled progress.
class PartFileReceiver final : public HttpBodyReceiver {
 public:
  PartFileReceiver(int folder, const ModelFile& file, uint64_t have, std::string kept_validator, uint64_t completed,
                   const DownloadPlan& plan, const AppHandle& app, const std::atomic<bool>& cancel)
      : folder_(folder),
        file_(file),
        part_name_(std::string(file.name) + ".part"),
        validator_name_(part_name_ + ".validator"),
        have_(have),
        kept_validator_(std::move(kept_validator)),
        completed_(completed),
        plan_(plan),
        app_(app),
        cancel_(cancel) {}

  bool on_head(const HttpHead& head) override {
    const std::string name(file_.name);
    if (head.status >= 400 && head.status <= 599) return stop("downloading " + name + ": " + head.description);
    // Compressed bytes are not the file: none of them is kept, and the part file stays as it was.
    if (const std::string encoding = body_encoding(head); !encoding.empty()) {
      return stop("downloading " + name + ": the server sent the file encoded (" + encoding +
                  "), not as its own bytes");
    }
    if (head.status == 206) {
      // Only the bytes asked for may be appended: anything else would splice the wrong bytes in.
      const auto range = parse_content_range(head.content_range);
      if (!range || range->first != have_ || (range->total != 0 && range->total != file_.size)) {
        return stop("downloading " + name + ": the server answered with the range \"" + head.content_range +
                    "\" to a request for bytes from " + std::to_string(have_) + " of " + std::to_string(file_.size));
      }
    }
    const bool resume = have_ > 0 && head.status == 206;
    if (resume && !kept_validator_.empty() && !same_version(head, kept_validator_)) {
      // The rest of another version (a server that ignored If-Range): splicing it would make a file
      // that never existed. The part file is dropped, so the next run fetches the file whole.
      remove_at(folder_, part_name_);
      remove_at(folder_, validator_name_);
      return stop("downloading " + name +
                  ": the server sent the rest of a changed file; it will be fetched whole on the next run");
    }
    if (!resume) write_validator(folder_, validator_name_, validator_of(head));  // what a later resume must match
    Status opened = resume ? part_.open_for_append(folder_, part_name_) : part_.create(folder_, part_name_);
    if (!opened.ok()) return stop(opened.message());
    written_ = resume ? have_ : 0;
    last_ = plan_.now();
    return true;
  }

  bool on_chunk(std::span<const uint8_t> chunk) override {
    if (cancel_.load()) return stop(CANCELLED);
    if (Status w = part_.write(chunk); !w.ok()) return stop(w.message());
    written_ += chunk.size();
    if (written_ > file_.size) {  // an over-long or endless body: stop before it fills the disk
      return stop(std::string(file_.name) + ": got " + std::to_string(written_) + " bytes, expected " +
                  std::to_string(file_.size) + " — will resume on retry");
    }
    const auto now = plan_.now();
    if (now >= last_ && now - last_ >= PROGRESS_INTERVAL) {
      emit_model_progress(app_, completed_ + written_, plan_.total);
      last_ = plan_.now();
    }
    return true;
  }

  // Not in the chunk loop alone: a stalled server must not keep a cancelled download alive. A body
  // that is already whole is kept (whole_at_cancel): the cancel then takes effect at the next file.
  bool keep_waiting() override {
    if (!cancel_.load()) return true;
    whole_at_cancel_ = part_.is_open() && written_ == file_.size && error_.empty();
    return stop(CANCELLED);
  }

  PartFile& part() { return part_; }
  uint64_t written() const { return written_; }
  const std::string& error() const { return error_; }
  bool whole_at_cancel() const { return whole_at_cancel_; }

 private:
  bool stop(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
  }

  const int folder_;
  const ModelFile& file_;
  const std::string part_name_;
  const std::string validator_name_;
  const uint64_t have_;
  const std::string kept_validator_;
  const uint64_t completed_;
  const DownloadPlan& plan_;
  const AppHandle& app_;
  const std::atomic<bool>& cancel_;
  PartFile part_;
  uint64_t written_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::string error_;
  bool whole_at_cancel_ = false;
};

// Steps 1 to 6 of a run: the files, then the final progress event.
Status fetch_all(const AppHandle& app, const DownloadCancel& cancel, const DownloadPlan& plan) {
  auto folder_path = model_dir(*app.services);
  if (!folder_path.ok()) return folder_path.status();
  if (Status made = ensure_directories(*folder_path); !made.ok()) return made;
  for (const ModelFile& file : plan.files) {
    if (!plain_file_name(file.name))
      return Status::invalid_argument("not a plain file name: " + std::string(file.name));
  }
  FolderHandle folder;
  if (Status opened = folder.open(*folder_path); !opened.ok()) return opened;
  // One run at a time fills the folder, whichever program runs it; held until the run ends.
  DownloadLock lock;
  if (Status locked = lock.acquire(folder.fd()); !locked.ok()) return locked;

  uint64_t completed = 0;
  for (const ModelFile& file : plan.files) {
    if (complete_at(folder.fd(), file)) completed += file.size;
  }
  std::unique_ptr<HttpClient> client;
  for (const ModelFile& file : plan.files) {
    if (complete_at(folder.fd(), file)) continue;
    if (!client) client = plan.make_client();  // one client for the run, made when first needed
    if (!client) return Status::error("downloading " + std::string(file.name) + ": no HTTP client");
    if (Status fetched = fetch_model_file(folder.fd(), file, completed, plan, app, *client, *cancel); !fetched.ok()) {
      return fetched;
    }
    completed += file.size;
  }
  emit_model_progress(app, plan.total, plan.total);
  return Status();
}

}  // namespace

std::string model_base_url(const AppServices& services) {
  auto url = services.env("SPOTRA_MODEL_BASE_URL");
  std::string base = url && !url->empty() ? *url : std::string(MODEL_BASE_URL);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

DownloadPlan default_download_plan(const AppServices& services) {
  DownloadPlan plan;
  plan.base_url = model_base_url(services);
  plan.make_client = [] { return make_curl_http_client(); };
  return plan;
}

void emit_model_progress(const AppHandle& app, uint64_t received, uint64_t total) noexcept {
  try {
    emit_event(app, EVENT_MODEL_PROGRESS, model_progress_payload(received, total));
  } catch (...) {
    // a progress event that cannot be built or sent is skipped
  }
}

Status fetch_model_file(int folder, const ModelFile& file, uint64_t completed, const DownloadPlan& plan,
                        const AppHandle& app, HttpClient& client, const std::atomic<bool>& cancel) {
  const std::string name(file.name);
  const std::string part_name = name + ".part";
  const std::string validator_name = part_name + ".validator";

  const Entry part = entry_at(folder, part_name);
  uint64_t have = part.own ? part.size : 0;
  if (part.present && (!part.own || have >= file.size)) {
    // Damaged: a link (never followed), anything but a regular file of its own, or at least the
    // whole length. Removed, and the file is fetched from the start.
    remove_at(folder, part_name);
    remove_at(folder, validator_name);
    have = 0;
  }

  const std::string kept_validator = have > 0 ? read_validator(folder, validator_name) : std::string();
  PartFileReceiver receiver(folder, file, have, kept_validator, completed, plan, app, cancel);
  HttpGet request{plan.base_url + "/" + name, have, kept_validator};
  const HttpOutcome outcome = client.get(request, receiver);
  switch (outcome.kind) {
    case HttpOutcome::Kind::kStopped:
      if (receiver.whole_at_cancel()) break;  // paused after the last byte: the file is kept
      return Status::error(receiver.error().empty() ? "downloading " + name + ": stopped" : receiver.error());
    case HttpOutcome::Kind::kHeadFailed:
      return Status::error("downloading " + name + ": " + outcome.error);
    case HttpOutcome::Kind::kBodyFailed:
      if (cancel.load()) return Status::cancelled(CANCELLED);
      return Status::error(name + " interrupted: " + outcome.error);
    case HttpOutcome::Kind::kComplete:
      break;
  }
  if (!receiver.part().is_open()) {  // a client that delivered no head
    return Status::error(name + ": got 0 bytes, expected " + std::to_string(file.size) + " — will resume on retry");
  }
  uint64_t held = 0;
  if (Status closed = receiver.part().close(held); !closed.ok()) return closed;
  if (receiver.written() != file.size) {
    return Status::error(name + ": got " + std::to_string(receiver.written()) + " bytes, expected " +
                         std::to_string(file.size) + " — will resume on retry");
  }
  // What is put in place is the file, not what this run sent into it: a writer that did not take
  // the lock (or a user) may have added to the part file or cut it meanwhile.
  if (held != file.size) {
    return Status::error(name + ": the part file holds " + std::to_string(held) + " bytes, expected " +
                         std::to_string(file.size) + " — will resume on retry");
  }
  // Replaces the name in the folder (a link there included), never a file a link points to.
  if (::renameat(folder, part_name.c_str(), folder, name.c_str()) != 0) return os_error_status(errno);
  remove_at(folder, validator_name);
  return Status();
}

void run_download(const AppHandle& app, const DownloadCancel& cancel, const DownloadPlan& plan,
                  const DownloadHooks& hooks) {
  Status outcome;
  try {
    outcome = fetch_all(app, cancel, plan);
  } catch (const std::exception& e) {
    outcome = Status::error(std::string("download failed: ") + e.what());
  } catch (...) {
    outcome = Status::error("download failed");
  }
  if (hooks.ended) hooks.ended();
  try {
    if (outcome.ok()) {
      if (hooks.reload) hooks.reload();
      emit_event(app, EVENT_MODEL_DONE, model_done_payload());
    } else {
      emit_event(app, EVENT_MODEL_ERROR, model_error_payload(outcome.message()));
    }
  } catch (...) {
    // nothing may leave the task
  }
}

void download_models(const AppHandle& app, const DownloadCancel& cancel, const DownloadHooks& hooks) {
  DownloadPlan plan;
  try {
    plan = default_download_plan(*app.services);
  } catch (...) {
    if (hooks.ended) hooks.ended();
    emit_event(app, EVENT_MODEL_ERROR, R"({"message":"download failed"})");  // built without allocating
    return;
  }
  run_download(app, cancel, plan, hooks);
}

}  // namespace spotra
