// The engine worker: the one thread that owns the engine and the open image. It loads the engine
// (retrying once on the CPU when a GPU load fails), then serves WorkerRequest messages strictly one
// at a time in arrival order, and reports every outcome as an event to all page views. It is the
// only writer of the shared EngineStatus.
//
// Thread safety: run_worker runs on its own thread; everything it owns (engine, open image) is
// touched by that thread alone. emit_status may be called from the worker thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"
#include "desktop/app_services.h"
#include "desktop/engine_status.h"
#include "desktop/file_identity.h"
#include "desktop/model_folder.h"
#include "desktop/page_protocol.h"
#include "desktop/worker_channel.h"
#include "desktop/worker_request.h"
#include "engine/segmenter.h"
#include "engine/types.h"

namespace spotra {

// The worker's open image.
struct LoadedImage {
  RgbImage image;                     // the decoded file at full size
  std::vector<Detection> detections;  // of the last successful segmentation; empty after opening
  ImageFeatures features;             // the image encoder's output for `image`
  // The file it was read from, as it was when opened; exports and batches never write over it.
  std::optional<FileIdentity> source;
};

// Replaces the shared status (state, message, device name) under its lock, then emits it on
// EVENT_STATUS after releasing the lock.
void emit_status(const AppHandle& app, SharedStatus& status, std::string_view state, std::optional<std::string> message,
                 std::optional<Device> device);

// What a request handler works with: the engine, the open image and the means to report.
struct RequestScope {
  const AppHandle& app;
  SharedStatus& status;
  Segmenter& engine;
  std::optional<LoadedImage>& loaded;

  void emit(std::string_view event, std::string_view payload) const { emit_event(app, event, payload); }
  // emit_status with `state` ("working" or "ready"), no message and the engine's device.
  void set_state(std::string_view state) const { emit_status(app, status, state, std::nullopt, engine.device()); }
};

// The body of the worker thread. Returns when the channel is closed (every sending end gone and
// nothing queued). Nothing escapes it: handler failures travel in their events.
void run_worker(AppHandle app, ModelChoice choice, ChannelReceiver<WorkerRequest> requests,
                std::shared_ptr<SharedStatus> status);

}  // namespace spotra
