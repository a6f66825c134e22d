// Backend: the desktop back-end as the window shell holds it, one object from start to stop.
//
//   auto backend = Backend::start(services, sink, &clipboard, segment_engine_loader());
//   if (!backend.ok()) fail(backend.message());
//   std::optional<CommandAnswer> answer = (*backend)->invoke(CMD_OPEN_IMAGE, {{"path", "/a.png"}});
//   if (!answer) reject("command ... not found");  // else resolve or reject: encode_reply(*answer)
//   ...
//   (*backend)->stop();  // before the sink and the clipboard go
//
// It owns the shared state, the engine worker thread and the book-keeping of the background tasks
// it starts (the model download), so that stop() can end them all: once stop returns, nothing of
// the back-end runs any more and nothing is emitted to the sink.
//
// Thread safety: start, invoke and stop are called on the main thread, one call at a time. Events
// reach the sink from the worker thread and from background tasks until stop returns.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/host/app_services.h"
#include "desktop/backend/app_state.h"
#include "desktop/host/clipboard.h"
#include "desktop/contract/page_protocol.h"
#include "engine/segmenter.h"

namespace spotra {

class Backend {
 public:
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
  ~Backend();

  // Starts the back-end: reads the settings, chooses the model folder and the device, creates the
  // worker channel and the status ("loading"), and starts the worker thread, which loads the
  // engine with `load_engine` and reports on the sink.
  // REQUIRES: `services`, `events` and `clipboard` outlive the Backend (stop() ends every use of
  // them); the tasks that `services` is given run (stop() waits for them).
  // `clipboard` may be null: copies then fail "clipboard is not available".
  // Fails only with "failed to spawn thread".
  static Result<std::unique_ptr<Backend>> start(AppServices& services, EventSink& events, Clipboard* clipboard,
                                                SegmenterLoader load_engine);

  // Runs page command `name` (one of PAGE_COMMANDS) with `args`, its argument object as the shell
  // parsed it from the page's message. Answers JSON text or the bare failure text; nothing for an
  // unknown name. After stop(), every command fails with "the back-end has stopped". Whatever a
  // handler throws becomes its failure answer (run_page_command, the one place that does so).
  std::optional<CommandAnswer> invoke(std::string_view name, const nlohmann::json& args);

  // Ends the back-end: cancels a running download and batch and waits for the background tasks
  // to end, then closes the worker's channel (requests still queued are dropped unanswered), lets
  // the request in hand finish, and joins the worker thread. Idempotent; the destructor calls it.
  // REQUIRES: the sink's emit and the clipboard's put_image, called from the worker thread, do not
  // wait for the calling thread (the main loop), or stop waits for ever.
  void stop();

 private:
  // The services as the back-end uses them: every call is passed on, and each task handed to
  // spawn_task is counted until it has run (or was dropped without running).
  class TrackedServices final : public AppServices {
   public:
    explicit TrackedServices(AppServices& inner) : inner_(inner) {}
    Result<std::filesystem::path> app_config_dir() const override { return inner_.app_config_dir(); }
    Result<std::filesystem::path> app_local_data_dir() const override { return inner_.app_local_data_dir(); }
    Result<std::filesystem::path> app_cache_dir() const override { return inner_.app_cache_dir(); }
    const Environment& environment() const override { return inner_.environment(); }
    void spawn_task(std::function<void()> task) override;
    // Blocks until every task handed out has ended.
    void wait_for_tasks();

   private:
    class Ticket;
    AppServices& inner_;
    std::mutex mu_;
    std::condition_variable idle_;
    size_t running_ = 0;
  };

  Backend(AppServices& services, EventSink& events, Clipboard* clipboard, SegmenterLoader load_engine);

  TrackedServices services_;
  AppHandle app_;
  std::unique_ptr<AppState> state_;
  std::thread worker_;
  bool stopped_ = false;
};

}  // namespace spotra
