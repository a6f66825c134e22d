/*
 * Starts the back-end and reloads its engine: setup_app splits a new request channel, keeps the
 * sender in a new AppState and moves the receiver, the model choice and the shared status into the
 * worker thread; reload_engine queues a reload built from the state's copy of the settings.
 */
#include "desktop/app_state.h"

#include <system_error>

#include "desktop/engine_worker.h"
#include "desktop/model_folder.h"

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
    // No AppState is built in this case, and the sender is destroyed with this scope on return.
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

}  // namespace spotra
