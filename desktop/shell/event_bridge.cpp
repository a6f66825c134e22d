#include "desktop/shell/event_bridge.h"

#include <glib.h>

#include "common/json.h"

namespace spotra {

std::string event_script(std::string_view event, std::string_view payload_json) {
  return "window.__spotraShellEmit && window.__spotraShellEmit(" + dump_compact(nlohmann::json(std::string(event))) +
         ", " + std::string(payload_json) + ");";
}

void EventBridge::set_delivery(std::function<void(const std::string&)> deliver) { deliver_ = std::move(deliver); }

void EventBridge::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
}

void EventBridge::emit(std::string_view event, std::string_view payload) {
  std::string script = event_script(event, payload.empty() ? std::string_view("null") : payload);
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(script));
    schedule = !scheduled_;
    scheduled_ = true;
  }
  // One pending drain at a time; it takes everything queued up to the moment it runs. Always
  // through the idle queue, also on the main thread, so a main-thread emit cannot overtake
  // events already waiting.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &EventBridge::drain, this, nullptr);
}

int EventBridge::drain(void* self_ptr) {
  auto* self = static_cast<EventBridge*>(self_ptr);
  std::deque<std::string> batch;
  {
    std::lock_guard lock(self->mu_);
    batch.swap(self->queue_);
    self->scheduled_ = false;
  }
  for (const std::string& script : batch) {
    if (self->deliver_) self->deliver_(script);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace spotra
