// EventBridge: the back-end's EventSink in the window. Events emitted from any thread go into one
// queue and are delivered on the GLib main loop in the order they were emitted, each as a script
// run in every page view:
//   window.__spotraShellEmit && window.__spotraShellEmit("<event>", <payload JSON>)
//
// Thread safety: emit() is safe from any thread; set_delivery() and close() on the main thread.
// The bridge must outlive the main loop's pending callbacks (the program keeps it to the end).
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/host/app_services.h"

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

 private:
  static int drain(void* self);  // GSourceFunc

  std::mutex mu_;
  std::deque<std::string> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::function<void(const std::string&)> deliver_;  // main thread only
};

}  // namespace spotra
