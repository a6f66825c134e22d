// The worker thread: load sequence, main loop and not-loaded loop.
#include "desktop/engine_worker.h"

#include <exception>
#include <utility>

#include "desktop/event_payloads.h"
#include "desktop/request_handlers.h"

namespace spotra {

void emit_status(const AppHandle& app, SharedStatus& status, std::string_view state, std::optional<std::string> message,
                 std::optional<Device> device) {
  EngineStatus next;
  next.state = std::string(state);
  next.message = std::move(message);
  if (device) next.device = std::string(device_name(*device));
  const std::string payload = status_payload(next);
  status.set(std::move(next));
  emit_event(app, EVENT_STATUS, payload);
}

namespace {

// The event that answers a request of each kind when it cannot be served.
const char* answer_event(const OpenRequest&) { return EVENT_OPENED_ERROR; }
const char* answer_event(const SegmentPointRequest&) { return EVENT_RESULT; }
const char* answer_event(const SegmentTextRequest&) { return EVENT_RESULT; }
const char* answer_event(const SegmentBoxRequest&) { return EVENT_RESULT; }
const char* answer_event(const ExportRequest&) { return EVENT_EXPORT; }
const char* answer_event(const CopyRequest&) { return EVENT_EXPORT; }
const char* answer_event(const BatchRequest&) { return EVENT_BATCH_DONE; }

// The handler of each image request kind (desktop/request_handlers.h).
void handle(const OpenRequest& r, const RequestScope& s) { handle_open(r, s); }
void handle(const SegmentPointRequest& r, const RequestScope& s) { handle_segment_point(r, s); }
void handle(const SegmentTextRequest& r, const RequestScope& s) { handle_segment_text(r, s); }
void handle(const SegmentBoxRequest& r, const RequestScope& s) { handle_segment_box(r, s); }
void handle(const ExportRequest& r, const RequestScope& s) { handle_export(r, s); }
void handle(const CopyRequest& r, const RequestScope& s) { handle_copy(r, s); }
void handle(const BatchRequest& r, const RequestScope& s) { handle_batch(r, s); }

// The payload that answers a request whose handler threw, on answer_event.
std::string thrown_payload(const OpenRequest& r, const std::string& text) { return open_failure_payload(r.id, text); }
std::string thrown_segment_payload(uint64_t id, const std::string& text) {
  return segment_result_payload(id, false, "text", {}, text);
}
std::string thrown_payload(const SegmentPointRequest& r, const std::string& text) {
  return thrown_segment_payload(r.id, text);
}
std::string thrown_payload(const SegmentTextRequest& r, const std::string& text) {
  return thrown_segment_payload(r.id, text);
}
std::string thrown_payload(const SegmentBoxRequest& r, const std::string& text) {
  return thrown_segment_payload(r.id, text);
}
std::string thrown_payload(const ExportRequest& r, const std::string& text) {
  return export_result_payload(r.id, false, std::nullopt, text);
}
std::string thrown_payload(const CopyRequest& r, const std::string& text) {
  return export_result_payload(r.id, false, std::nullopt, text);
}
std::string thrown_payload(const BatchRequest& r, const std::string& text) { return not_loaded_payload(r.id, text); }

// Whether serving a request of this kind moves the status ("working" -> "ready"); export and copy
// leave it as it was.
bool moves_status(const OpenRequest&) { return true; }
bool moves_status(const SegmentPointRequest&) { return true; }
bool moves_status(const SegmentTextRequest&) { return true; }
bool moves_status(const SegmentBoxRequest&) { return true; }
bool moves_status(const ExportRequest&) { return false; }
bool moves_status(const CopyRequest&) { return false; }
bool moves_status(const BatchRequest&) { return true; }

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
      emit_event(app_, answer_event(request), not_loaded_payload(request.id, text));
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
      handle(request, scope);
    } catch (const std::exception& e) {
      answer_failure(request, e.what());
    } catch (...) {
      answer_failure(request, "unexpected failure");
    }
  }

  template <typename Request>
  void answer_failure(const Request& request, const std::string& text) noexcept {
    try {
      emit_event(app_, answer_event(request), thrown_payload(request, text));
      if (moves_status(request)) emit_status(app_, *status_, "ready", std::nullopt, engine_->device());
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
