// What a request handler works with (RequestScope): the engine, the worker's open image
// (LoadedImage) and the means to report, events and the shared status (emit_status).
//
// Uses: desktop/contract/ (event names and payloads), desktop/host/, the engine.
// Thread safety: worker thread only, apart from emit_status's lock on the shared status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/image.h"
#include "desktop/contract/engine_status.h"
#include "desktop/contract/page_protocol.h"
#include "desktop/host/app_services.h"
#include "desktop/worker/file_identity.h"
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

}  // namespace spotra
