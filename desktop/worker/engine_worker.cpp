// The worker thread: load sequence, main loop and not-loaded loop.
#include "desktop/worker/engine_worker.h"

#include <exception>
#include <utility>

#include "desktop/worker/request_handlers.h"

namespace spotra {

namespace {

class EngineWorker {
 public:
  EngineWorker(AppHandle app, ModelChoice choice, std::shared_ptr<SharedStatus> status)
      : app_(std::move(app)), choice_(std::move(choice)), status_(std::move(status)) {}

  void run(ChannelReceiver<WorkerRequest>& requests) {
    guarded_load();
    while (std::optional<WorkerRequest> request = requests.receive()) {
      std::visit([this](auto& r) { on_request(r); }, *request);
    }
    loaded_.reset();
    engine_.reset();
  }

 private:
  EngineResult<std::unique_ptr<Segmenter>> try_load(Device device) {
    try {
      auto engine = app_.load_engine(choice_.folder, choice_.fp16, device);
      if (engine.ok() && !*engine) return EngineError("engine loader gave no engine");
      return engine;
    } catch (const std::exception& e) {
      return EngineError(e.what());
    } catch (...) {
      return EngineError("unknown failure while loading the engine");
    }
  }

  void load() {
    emit_status(app_, *status_, "loading", std::nullopt, std::nullopt);
    auto engine = try_load(choice_.device);
    if (!engine.ok() && choice_.device != Device::Cpu) {
      const std::string gpu_error = engine.error().message();
      engine = try_load(Device::Cpu);
      if (!engine.ok()) {
        fail_load("GPU load failed (" + gpu_error + "); CPU also failed: " + engine.error().message());
        return;
      }
    } else if (!engine.ok()) {
      fail_load(engine.error().message());
      return;
    }
    engine_ = std::move(engine).value();
    emit_status(app_, *status_, "ready", std::nullopt, engine_->device());
    loaded_.reset();
  }

  // The load sequence; anything thrown while reporting (memory exhausted) leaves no engine.
  void guarded_load() noexcept {
    try {
      load();
    } catch (const std::exception& e) {
      engine_.reset();
      load_message_ = e.what();
    } catch (...) {
      engine_.reset();
      load_message_ = "unexpected failure while loading the engine";
    }
  }

  void fail_load(std::string text) {
    load_message_ = text;
    emit_status(app_, *status_, "error", std::move(text), std::nullopt);
  }

  void on_request(ReloadRequest& reload) {
    choice_ = std::move(reload.choice);
    // The old engine goes before the new one loads: one set of weights in memory at a time.
    engine_.reset();
    loaded_.reset();
    load_message_.clear();
    guarded_load();
  }

  // An image request: served by its handler, or answered "engine not loaded" on its own event.
  template <typename Request>
  void on_request(const Request& request) {
    if (engine_) {
      serve(request);
      return;
    }
    try {
      const std::string text = "engine not loaded: " + load_message_;
      emit_event(app_, RequestKind<Request>::EVENT, not_loaded_payload(request.id, text));
    } catch (...) {
      // An answer that cannot even be built is dropped; the loop goes on.
    }
  }

  // Runs one image request's handler. A handler reports its own failures; anything thrown past it
  // (an allocation failure, a library's exception) is answered here on the request's event so the
  // page is never left waiting, and the loop goes on.
  template <typename Request>
  void serve(const Request& request) {
    const RequestScope scope{app_, *status_, *engine_, loaded_};
    try {
      RequestKind<Request>::serve(request, scope);
    } catch (const std::exception& e) {
      answer_failure(request, e.what());
    } catch (...) {
      answer_failure(request, "unexpected failure");
    }
  }

  template <typename Request>
  void answer_failure(const Request& request, const std::string& text) noexcept {
    try {
      emit_event(app_, RequestKind<Request>::EVENT, RequestKind<Request>::thrown(request, text));
      if (RequestKind<Request>::MOVES_STATUS) emit_status(app_, *status_, "ready", std::nullopt, engine_->device());
    } catch (...) {
      // Nothing more can be reported; the loop goes on.
    }
  }

  AppHandle app_;
  ModelChoice choice_;
  std::shared_ptr<SharedStatus> status_;
  std::unique_ptr<Segmenter> engine_;
  std::optional<LoadedImage> loaded_;
  std::string load_message_;
};

}  // namespace

void run_worker(AppHandle app, ModelChoice choice, ChannelReceiver<WorkerRequest> requests,
                std::shared_ptr<SharedStatus> status) {
  EngineWorker worker(std::move(app), std::move(choice), std::move(status));
  worker.run(requests);
}

}  // namespace spotra
