// The resumable model download.
#include "desktop/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/file_io.h"
#include "common/os_error.h"
#include "common/path_util.h"
#include "desktop/curl_http_client.h"
#include "desktop/page_protocol.h"

namespace spotra {

const char* const MODEL_BASE_URL = SPOTRA_MODEL_HOST "/models/sam3";

namespace {

constexpr char CANCELLED[] = "download cancelled";

// A file name that stays inside the model folder: not empty, not "." or "..", no separator.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The part file being written: opened for appending or from 0, closed when destroyed.
class PartFile {
 public:
  PartFile() = default;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens the existing file for appending (append) or creates / truncates it.
  Status open(const std::filesystem::path& path, bool append) {
    const int flags = append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    fd_ = ::open(path.c_str(), flags, 0666);
    if (fd_ < 0) return os_error_status(errno);
    return Status();
  }
  bool is_open() const { return fd_ >= 0; }

  // Writes the whole block; an interrupted write is retried, one that takes no bytes fails.
  Status write(std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error_status(errno);
      }
      if (n == 0) return Status::io_error("failed to write whole buffer");
      p += n;
      left -= static_cast<size_t>(n);
    }
    return Status();
  }

  // Flushes the data to the disk (a renamed file must never turn out empty after a crash, as
  // only its size is checked later) and closes the file.
  Status close() {
    const int fd = fd_;
    fd_ = -1;
    if (::fdatasync(fd) != 0) {
      const int err = errno;
      ::close(fd);
      return os_error_status(err);
    }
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

// The validator kept beside a part file ("{name}.part.validator"), one line; empty when there is
// none.
std::string read_validator(const std::filesystem::path& path) {
  auto file = InputFile::open(path);
  if (!file.ok()) return {};
  auto bytes = file->read_all(1024);
  if (!bytes.ok()) return {};
  std::string text(bytes->begin(), bytes->end());
  if (text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos) return {};
  return text;
}

void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Receives one answer into the part file: checks the status and a resumed answer's range, chooses
// append or rewrite, writes the chunks, tests the cancel flag and the length, and sends throttled
// progress.
class PartFileReceiver final : public HttpBodyReceiver {
 public:
  PartFileReceiver(const std::filesystem::path& part_path, const ModelFile& file, uint64_t have, uint64_t completed,
                   const DownloadPlan& plan, const AppHandle& app, const std::atomic<bool>& cancel)
      : part_path_(part_path),
        file_(file),
        have_(have),
        completed_(completed),
        plan_(plan),
        app_(app),
        cancel_(cancel) {}

  bool on_head(const HttpHead& head) override {
    const std::string name(file_.name);
    if (head.status >= 400 && head.status <= 599) return stop("downloading " + name + ": " + head.description);
    if (head.status == 206) {
      // Only the bytes asked for may be appended: anything else would splice the wrong bytes in.
      const auto range = parse_content_range(head.content_range);
      if (!range || range->first != have_ || (range->total != 0 && range->total != file_.size)) {
        return stop("downloading " + name + ": the server answered with the range \"" + head.content_range +
                    "\" to a request for bytes from " + std::to_string(have_) + " of " + std::to_string(file_.size));
      }
    }
    const bool resume = have_ > 0 && head.status == 206;
    if (!resume) {
      // A new start: the validator of this answer is what a later resume must match.
      const std::filesystem::path validator_path = part_path_.string() + ".validator";
      remove_quietly(validator_path);
      if (const std::string validator = validator_of(head); !validator.empty()) {
        (void)write_file_atomically(validator_path, validator);  // without it a resume just has no If-Range
      }
    }
    if (Status opened = part_.open(part_path_, resume); !opened.ok()) return stop(opened.message());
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

  const std::filesystem::path& part_path_;
  const ModelFile& file_;
  const uint64_t have_;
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

// The length of a file, or 0 when its metadata cannot be read.
uint64_t length_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Steps 1 to 6 of a run: the files, then the final progress event.
Status fetch_all(const AppHandle& app, const CancelFlag& cancel, const DownloadPlan& plan) {
  auto folder = model_dir(*app.services);
  if (!folder.ok()) return folder.status();
  if (Status made = ensure_directories(*folder); !made.ok()) return made;
  for (const ModelFile& file : plan.files) {
    if (!plain_file_name(file.name))
      return Status::invalid_argument("not a plain file name: " + std::string(file.name));
  }

  uint64_t completed = 0;
  for (const ModelFile& file : plan.files) {
    if (file_complete(*folder, file.name, file.size)) completed += file.size;
  }
  std::unique_ptr<HttpClient> client;
  for (const ModelFile& file : plan.files) {
    if (file_complete(*folder, file.name, file.size)) continue;
    if (!client) client = plan.make_client();  // one client for the run, made when first needed
    if (!client) return Status::error("downloading " + std::string(file.name) + ": no HTTP client");
    if (Status fetched = fetch_model_file(*folder, file, completed, plan, app, *client, *cancel); !fetched.ok()) {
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

Status fetch_model_file(const std::filesystem::path& folder, const ModelFile& file, uint64_t completed,
                        const DownloadPlan& plan, const AppHandle& app, HttpClient& client,
                        const std::atomic<bool>& cancel) {
  const std::string name(file.name);
  const std::filesystem::path final_path = folder / name;
  const std::filesystem::path part_path = folder / (name + ".part");
  const std::filesystem::path validator_path = folder / (name + ".part.validator");

  uint64_t have = length_or_zero(part_path);
  if (have >= file.size) {
    remove_quietly(part_path);
    remove_quietly(validator_path);
    have = 0;
  }

  PartFileReceiver receiver(part_path, file, have, completed, plan, app, cancel);
  HttpGet request{plan.base_url + "/" + name, have, have > 0 ? read_validator(validator_path) : std::string()};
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
  if (Status closed = receiver.part().close(); !closed.ok()) return closed;
  if (receiver.written() != file.size) {
    return Status::error(name + ": got " + std::to_string(receiver.written()) + " bytes, expected " +
                         std::to_string(file.size) + " — will resume on retry");
  }
  std::error_code ec;
  std::filesystem::rename(part_path, final_path, ec);
  if (ec) return os_error_status(ec);
  remove_quietly(validator_path);
  return Status();
}

void run_download(const AppHandle& app, AppState& state, const CancelFlag& cancel, const DownloadPlan& plan) {
  Status outcome;
  try {
    outcome = fetch_all(app, cancel, plan);
  } catch (const std::exception& e) {
    outcome = Status::error(std::string("download failed: ") + e.what());
  } catch (...) {
    outcome = Status::error("download failed");
  }
  state.clear_download_flag();
  try {
    if (outcome.ok()) {
      (void)reload_engine(app, state);
      emit_event(app, EVENT_MODEL_DONE, model_done_payload());
    } else {
      emit_event(app, EVENT_MODEL_ERROR, model_error_payload(outcome.message()));
    }
  } catch (...) {
    // nothing may leave the task
  }
}

void download_models(const AppHandle& app, AppState& state, CancelFlag cancel) {
  DownloadPlan plan;
  try {
    plan = default_download_plan(*app.services);
  } catch (...) {
    state.clear_download_flag();
    emit_event(app, EVENT_MODEL_ERROR, R"({"message":"download failed"})");  // built without allocating
    return;
  }
  run_download(app, state, cancel, plan);
}

}  // namespace spotra
