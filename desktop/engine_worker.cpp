// The worker thread: load sequence, main loop and not-loaded loop.
#include "desktop/engine_worker.h"

#include <exception>
#include <type_traits>
#include <utility>

#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"

namespace spotra {

void emit_event(const AppHandle& app, std::string_view event, std::string_view payload) noexcept {
  try {
    app.events->emit(event, payload);
  } catch (...) {
  }
}

void emit_status(const AppHandle& app, SharedStatus& status, std::string_view state,
                 std::optional<std::string> message, std::optional<Device> device) {
  EngineStatus next;
  next.state = std::string(state);
  next.message = std::move(message);
  if (device) next.device = std::string(device_name(*device));
  const std::string payload = status_payload(next);
  status.set(std::move(next));
  emit_event(app, "spotra:status", payload);
}

namespace {

uint64_t request_id(const WorkerRequest& request) {
  return std::visit(
      [](const auto& r) -> uint64_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, ReloadRequest>) {
          return 0;
        } else {
          return r.id;
        }
      },
      request);
}

// The event that answers a request of this kind.
const char* answer_event(const WorkerRequest& request) {
  switch (request.index()) {
    case 1:
      return "spotra:opened-error";
    case 2:
    case 3:
    case 4:
      return "spotra:result";
    case 5:
    case 6:
      return "spotra:export";
    default:
      return "spotra:batch-done";
  }
}

class EngineWorker {
 public:
  EngineWorker(AppHandle app, ModelChoice choice, std::shared_ptr<SharedStatus> status)
      : app_(std::move(app)), choice_(std::move(choice)), status_(std::move(status)) {}

  void run(ChannelReceiver<WorkerRequest>& requests) {
    guarded_load();
    while (std::optional<WorkerRequest> request = requests.receive()) {
      if (auto* reload = std::get_if<ReloadRequest>(&*request)) {
        choice_ = std::move(reload->choice);
        // The old engine goes before the new one loads: one set of weights in memory at a time.
        engine_.reset();
        loaded_.reset();
        load_message_.clear();
        guarded_load();
      } else if (engine_) {
        serve(*request);
      } else {
        try {
          const std::string text = "engine not loaded: " + load_message_;
          emit_event(app_, answer_event(*request), not_loaded_payload(request_id(*request), text));
        } catch (...) {
          // An answer that cannot even be built is dropped; the loop goes on.
        }
      }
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

  // Runs one image request's handler. A handler reports its own failures; anything thrown past it
  // (an allocation failure, a library's exception) is answered here on the request's event so the
  // page is never left waiting, and the loop goes on.
  void serve(const WorkerRequest& request) {
    const RequestScope scope{app_, *status_, *engine_, loaded_};
    try {
      std::visit([&](const auto& r) { dispatch(r, scope); }, request);
    } catch (const std::exception& e) {
      answer_failure(request, e.what());
    } catch (...) {
      answer_failure(request, "unexpected failure");
    }
  }

  static void dispatch(const ReloadRequest&, const RequestScope&) {}
  static void dispatch(const OpenRequest& r, const RequestScope& s) { handle_open(r, s); }
  static void dispatch(const SegmentPointRequest& r, const RequestScope& s) { handle_segment_point(r, s); }
  static void dispatch(const SegmentTextRequest& r, const RequestScope& s) { handle_segment_text(r, s); }
  static void dispatch(const SegmentBoxRequest& r, const RequestScope& s) { handle_segment_box(r, s); }
  static void dispatch(const ExportRequest& r, const RequestScope& s) { handle_export(r, s); }
  static void dispatch(const CopyRequest& r, const RequestScope& s) { handle_copy(r, s); }
  static void dispatch(const BatchRequest& r, const RequestScope& s) { handle_batch(r, s); }

  void answer_failure(const WorkerRequest& request, const std::string& text) noexcept {
    try {
      const uint64_t id = request_id(request);
      switch (request.index()) {
        case 1:
          emit_event(app_, "spotra:opened-error", open_failure_payload(id, text));
          break;
        case 2:
        case 3:
        case 4:
          emit_event(app_, "spotra:result", segment_result_payload(id, false, "text", {}, text));
          break;
        case 5:
        case 6:
          emit_event(app_, "spotra:export", export_result_payload(id, false, std::nullopt, text));
          return;  // export and copy leave the status as it was
        default:
          emit_event(app_, "spotra:batch-done", not_loaded_payload(id, text));
          break;
      }
      emit_status(app_, *status_, "ready", std::nullopt, engine_->device());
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
