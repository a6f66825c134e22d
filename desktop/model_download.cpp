// The resumable model download.
#include "desktop/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>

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

// Receives one answer into the part file: checks the status, chooses append or rewrite, writes
// the chunks, tests the cancel flag and sends throttled progress.
class PartFileReceiver final : public HttpBodyReceiver {
 public:
  PartFileReceiver(const std::filesystem::path& part_path, const ModelFile& file, uint64_t have, uint64_t completed,
                   const DownloadPlan& plan, const AppHandle& app, const std::atomic<bool>& cancel)
      : part_path_(part_path), file_(file), have_(have), completed_(completed), plan_(plan), app_(app),
        cancel_(cancel) {}

  bool on_head(const HttpHead& head) override {
    if (head.status >= 400 && head.status <= 599) {
      return stop("downloading " + std::string(file_.name) + ": " + head.description);
    }
    const bool resume = have_ > 0 && head.status == 206;
    if (Status opened = part_.open(part_path_, resume); !opened.ok()) return stop(opened.message());
    written_ = resume ? have_ : 0;
    last_ = plan_.now();
    return true;
  }

  bool on_chunk(std::span<const uint8_t> chunk) override {
    if (cancel_.load()) return stop(CANCELLED);
    if (Status w = part_.write(chunk); !w.ok()) return stop(w.message());
    written_ += chunk.size();
    const auto now = plan_.now();
    if (now >= last_ && now - last_ >= PROGRESS_INTERVAL) {
      emit_model_progress(app_, completed_ + written_, plan_.total);
      last_ = plan_.now();
    }
    return true;
  }

  // Not in the chunk loop alone: a stalled server must not keep a cancelled download alive.
  bool keep_waiting() override { return cancel_.load() ? stop(CANCELLED) : true; }

  PartFile& part() { return part_; }
  uint64_t written() const { return written_; }
  const std::string& error() const { return error_; }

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
    if (!plain_file_name(file.name)) return Status::invalid_argument("not a plain file name: " + std::string(file.name));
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
  plan.make_client = make_curl_http_client;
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

  uint64_t have = length_or_zero(part_path);
  if (have >= file.size) {
    std::error_code ignored;
    std::filesystem::remove(part_path, ignored);
    have = 0;
  }

  PartFileReceiver receiver(part_path, file, have, completed, plan, app, cancel);
  const HttpOutcome outcome = client.get(plan.base_url + "/" + name, have, receiver);
  switch (outcome.kind) {
    case HttpOutcome::Kind::kStopped:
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
