// The engine worker: the one thread that owns the engine and the open image. It loads the engine
// (retrying once on the CPU when a GPU load fails), then serves WorkerRequest messages strictly one
// at a time in arrival order, and reports every outcome as an event to all page views. It is the
// only writer of the shared EngineStatus.
//
// Thread safety: run_worker runs on its own thread; everything it owns (engine, open image) is
// touched by that thread alone. emit_status may be called from the worker thread only.
#pragma once

#include <memory>

#include "desktop/contract/engine_status.h"
#include "desktop/host/app_services.h"
#include "desktop/models/model_folder.h"
#include "desktop/worker/request_scope.h"
#include "desktop/worker/worker_channel.h"
#include "desktop/worker/worker_request.h"

namespace spotra {

// The body of the worker thread. Returns when the channel is closed (every sending end gone and
// nothing queued). Nothing escapes it: handler failures travel in their events.
void run_worker(AppHandle app, ModelChoice choice, ChannelReceiver<WorkerRequest> requests,
                std::shared_ptr<SharedStatus> status);

}  // namespace spotra
