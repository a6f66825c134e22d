// EventBridge: the back-end's EventSink in the window. Events emitted from any thread go into one
// queue and are delivered on the GLib main loop in the order they were emitted, each as a script
// run in every page view:
//   window.__spotraShellEmit && window.__spotraShellEmit("<event>", <payload JSON>)
// It also keeps the back-end's last state events (LastStateEvents), noted as they are emitted, so
// that a page loaded again is brought up to date: replay() queues them behind everything emitted
// before, so the page never gets an older state after a newer one.
//
// Thread safety: emit() and the note_ functions are safe from any thread; set_delivery(), replay()
// and close() on the main thread.
// The bridge must outlive the main loop's pending callbacks (the program keeps it to the end).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/host/app_services.h"
#include "desktop/shell/last_state_events.h"
#include "desktop/shell/page_calls.h"

namespace spotra {

// The script that delivers one event to the page. `payload_json` must be JSON text.
std::string event_script(std::string_view event, std::string_view payload_json);

class EventBridge final : public EventSink {
 public:
  EventBridge() = default;

  // Where scripts go (on the main thread): runs one script in every page view.
  void set_delivery(std::function<void(const std::string& script)> deliver);
  // After close() events are dropped (the views are gone).
  void close();

  void emit(std::string_view event, std::string_view payload) override;

  // Queues, behind every event emitted so far, what brings a page that just subscribed to `event`
  // up to date (LastStateEvents::replay).
  void replay(std::string_view event);

  // What the shell learns from commands and dialogs (see LastStateEvents).
  void note_batch_started(uint64_t id, std::vector<std::string> paths);
  uint64_t downloads_ended();
  void note_download_started(uint64_t ended_before, std::string progress);
  void note_orphaned_pick(const std::vector<std::string>& paths);

 private:
  void schedule_locked(bool& schedule);

  static int drain(void* self);  // GSourceFunc

  std::mutex mu_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  LastStateEvents last_;
  std::function<void(const std::string&)> deliver_;  // main thread only
};

// `commands` with the starts of long work noted in `events`: an accepted batch_run gives its
// request id and file list, an accepted download_model where the files stand (model_status
// asked at once), so that a page loaded again shows the run's rows and the download's progress
// even before their first event. Answers are passed on unchanged.
ProgramCommands with_long_work_noted(ProgramCommands commands, EventBridge& events);

}  // namespace spotra
