/*
 * Starts the back-end and links model downloads to it: setup_app hands the channel's receiver, the
 * resolved choice and the shared status to a new worker thread and gives the sender to a new
 * AppState; reload_engine and the download hooks reach the worker through that state's send.
 */
#include "desktop/backend/app_state.h"

#include <system_error>

#include "desktop/worker/engine_worker.h"
#include "desktop/models/model_folder.h"

namespace spotra {

Result<StartedApp> setup_app(const AppHandle& app) {
  Settings settings = load_settings(*app.services);
  ModelChoice choice = resolve_model_dir(*app.services, settings);
  auto [sender, receiver] = make_channel<WorkerRequest>();
  auto status = std::make_shared<SharedStatus>();

  StartedApp started;
  try {
    started.worker_thread =
        std::thread([app, choice = std::move(choice), receiver = std::move(receiver), status]() mutable {
          run_worker(std::move(app), std::move(choice), std::move(receiver), std::move(status));
        });
  } catch (const std::system_error&) {
    return Status::error("failed to spawn thread");
  }
  started.state = std::make_unique<AppState>(std::move(sender), std::move(status), std::move(settings));
  return started;
}

Status reload_engine(const AppHandle& app, const AppState& state) {
  const Settings settings = state.settings();
  ModelChoice choice = resolve_model_dir(*app.services, settings);
  if (!state.send(ReloadRequest{std::move(choice)})) return Status::error("worker is not running");
  return Status();
}

DownloadHooks download_hooks(const AppHandle& app, AppState& state) {
  DownloadHooks hooks;
  // Both hooks hold `state` by reference, so they must run before the AppState is destroyed, while
  // `app` is copied into the reload hook.
  hooks.ended = [&state] { state.clear_download_flag(); };
  // A failed reload, for example after the worker has ended, is dropped without a report.
  hooks.reload = [app, &state] { (void)reload_engine(app, state); };
  return hooks;
}

}  // namespace spotra
