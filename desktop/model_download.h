// The model download task, run on the background task runtime.
//
// Thread safety: runs on its own task; touches AppState only through its locked methods.
#pragma once

#include "desktop/app_services.h"
#include "desktop/app_state.h"
#include "desktop/worker_request.h"

namespace spotra {

// Fetches the missing model files into the default model folder, reporting "model:progress" and
// ending with "model:done" or "model:error". Clears the state's download flag when it ends,
// however it ends, before its last event.
void download_models(const AppHandle& app, AppState& state, CancelFlag cancel);

}  // namespace spotra
