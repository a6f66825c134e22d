// EventBridge: the back-end's EventSink in the window. Events emitted from any thread go into one
// queue and are delivered on the GLib main loop in the order they were emitted, each as a script
// run in every page view:
//   window.__spotraShellEmit && window.__spotraShellEmit("<event>", <payload JSON>)
// The events that wait when the loop comes to them go together, up to MAX_DELIVERY_EVENTS and
// MAX_DELIVERY_BYTES at a time, as the scripts of one delivery: a batch of small files reports
// thousands a second, and a page loaded again during it is told a row per file at once; one
// script run per event would keep the page from anything else (its user's clicks, a cancel)
// until all of them had run.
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

// The scripts of one delivery as one script; each runs in a try of its own, so that a script that
// throws (a page's listener gone wrong) costs the page no other event.
std::string delivery_script(const std::vector<std::string>& scripts);

// The most events, and bytes of their scripts, one delivery carries; an event bigger than that (an
// image's instances with their masks) goes alone.
inline constexpr size_t MAX_DELIVERY_EVENTS = 500;
inline constexpr size_t MAX_DELIVERY_BYTES = 1u << 20;

class EventBridge final : public EventSink {
 public:
  EventBridge() = default;

  // Where scripts go (on the main thread): runs the scripts of one delivery, in order, in every page
  // view (joined into one script run).
  using Delivery = std::function<void(const std::vector<std::string>& scripts)>;
  void set_delivery(Delivery deliver);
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
  Delivery deliver_;  // main thread only
};

// `commands` with the starts of long work noted in `events`: an accepted batch_run gives its
// request id and file list, an accepted download_model where the files stand (model_status
// asked at once), so that a page loaded again shows the run's rows and the download's progress
// even before their first event. Answers are passed on unchanged.
ProgramCommands with_long_work_noted(ProgramCommands commands, EventBridge& events);

}  // namespace spotra
