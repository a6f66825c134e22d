// Placeholder: the resumable download is not built yet. The task ends at once with "model:error".
#include "desktop/model_download.h"

#include "common/json.h"
#include "desktop/engine_worker.h"

namespace spotra {

void download_models(const AppHandle& app, AppState& state, CancelFlag) {
  state.clear_download_flag();
  nlohmann::json payload;
  payload["message"] = "model download is not available yet";
  emit_event(app, "model:error", dump_compact(payload));
}

}  // namespace spotra
