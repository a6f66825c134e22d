// AppState: the back-end's shared state, and the start-up that creates it.
//
// Exactly one AppState exists while the program runs; commands get it by reference. Its locks are
// independent: each is held for one copy, comparison or replacement only, never two at once, and
// never while saving a file, sending a request, starting a task or emitting an event.
//
// Thread safety: every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "common/result.h"
#include "desktop/host/app_services.h"
#include "desktop/contract/engine_status.h"
#include "desktop/models/model_download.h"
#include "desktop/user_files/settings_file.h"
#include "desktop/worker/worker_channel.h"
#include "desktop/worker/worker_request.h"

namespace spotra {

class AppState {
 public:
  AppState(ChannelSender<WorkerRequest> worker, std::shared_ptr<SharedStatus> status, Settings settings)
      : worker_(std::move(worker)), status_(std::move(status)), settings_(std::move(settings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Queues a request for the worker; false when the worker thread has ended or its channel was
  // closed.
  bool send(WorkerRequest request) const { return worker_.send(std::move(request)); }
  // Closes the worker's channel: queued requests are dropped unanswered, later sends fail, and the
  // worker ends once the request in hand is done.
  void close_worker() const { worker_.close(); }

  // A copy of the engine status.
  EngineStatus status() const { return status_->get(); }

  // A copy of the settings in memory.
  Settings settings() const {
    std::lock_guard lock(settings_mu_);
    return settings_;
  }
  // Replaces the settings; true when `gpu` differs from the stored value (bytes compared).
  bool replace_settings(Settings settings) {
    std::lock_guard lock(settings_mu_);
    const bool gpu_changed = settings_.gpu != settings.gpu;
    settings_ = std::move(settings);
    return gpu_changed;
  }

  // The next request id: 1, 2, 3 and so on for the life of the process, never given twice.
  uint64_t take_request_id() { return next_request_.fetch_add(1); }

  // Stores a fresh download flag and returns it, or nothing when one is stored already.
  CancelFlag start_download() {
    std::lock_guard lock(download_mu_);
    if (download_cancel_flag_) return nullptr;
    download_cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
    return download_cancel_flag_;
  }
  // Sets the stored download flag, if any.
  void cancel_download() {
    std::lock_guard lock(download_mu_);
    if (download_cancel_flag_) download_cancel_flag_->store(true);
  }
  // Makes the download flag absent (the download task, when it ends).
  void clear_download_flag() {
    std::lock_guard lock(download_mu_);
    download_cancel_flag_.reset();
  }
  bool download_running() const {
    std::lock_guard lock(download_mu_);
    return download_cancel_flag_ != nullptr;
  }

  // Stores a fresh batch flag in place of the previous one and returns it.
  CancelFlag new_batch_flag() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(batch_mu_);
    batch_cancel_flag_ = flag;
    return flag;
  }
  // Sets the stored batch flag, if any.
  void cancel_batch() {
    std::lock_guard lock(batch_mu_);
    if (batch_cancel_flag_) batch_cancel_flag_->store(true);
  }

 private:
  ChannelSender<WorkerRequest> worker_;
  std::shared_ptr<SharedStatus> status_;
  mutable std::mutex settings_mu_;
  Settings settings_;
  std::atomic<uint64_t> next_request_{1};
  mutable std::mutex download_mu_;
  CancelFlag download_cancel_flag_;
  std::mutex batch_mu_;
  CancelFlag batch_cancel_flag_;
};

struct StartedApp {
  std::unique_ptr<AppState> state;
  // The engine worker. Backend (desktop/backend.h) closes the channel and joins it; tests drop
  // `state`, which closes the channel, and join it.
  std::thread worker_thread;
};

// The setup hook: reads the settings, resolves the model choice, creates the channel and the
// status ("loading"), starts the worker thread and gives back the state. Emits nothing itself.
// Fails only when the worker thread cannot be created ("failed to spawn thread").
Result<StartedApp> setup_app(const AppHandle& app);

// Sends the worker a Reload with a freshly resolved ModelChoice (settings copied from `state`,
// the file is not read). Fails with "worker is not running" when the worker thread has ended.
Status reload_engine(const AppHandle& app, const AppState& state);

// The hooks of a model download whose flag `state` holds: its end forgets the flag, its success
// reloads the engine (reload_engine; a failure is ignored). REQUIRES: `state` outlives the run.
DownloadHooks download_hooks(const AppHandle& app, AppState& state);

}  // namespace spotra
