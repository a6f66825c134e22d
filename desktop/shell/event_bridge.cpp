/*
 * Queues event scripts under a mutex from any thread and delivers them on the GLib main loop
 * through at most one pending idle source. emit() and replay() append to the queue and add that
 * source only when none is pending. drain() takes a bounded batch, hands it to the delivery
 * callback outside the lock, and keeps its source while anything is left. with_long_work_noted
 * wraps the command handler so accepted long-running commands are noted in LastStateEvents.
 */
#include "desktop/shell/event_bridge.h"

#include <glib.h>

#include "common/json.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/contract/page_protocol.h"

namespace spotra {

std::string event_script(std::string_view event, std::string_view payload_json) {
  // The event name is JSON-encoded so quotes in it cannot break the script; the payload goes in as
  // given, and the guard skips delivery on a page that has not installed the hook.
  return "window.__spotraShellEmit && window.__spotraShellEmit(" + dump_compact(nlohmann::json(std::string(event))) +
         ", " + std::string(payload_json) + ");";
}

std::string delivery_script(const std::vector<std::string>& scripts) {
  // A single script runs unwrapped, without a try around it.
  if (scripts.size() == 1) return scripts.front();
  std::string js;
  for (const std::string& script : scripts)
    js.append("try { ").append(script).append(" } catch (e) { console.error(e); }\n");
  return js;
}

void EventBridge::set_delivery(Delivery deliver) { deliver_ = std::move(deliver); }

void EventBridge::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A drain already scheduled still runs, finds the queue empty and delivers nothing.
  queue_.clear();
}

void EventBridge::schedule_locked(bool& schedule) {
  // True only for the first call since the last drain emptied the queue, so at most one idle
  // source is pending.
  schedule = !scheduled_;
  scheduled_ = true;
}

void EventBridge::emit(std::string_view event, std::string_view payload) {
  const std::string_view json = payload.empty() ? std::string_view("null") : payload;
  std::string script = event_script(event, json);
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    last_.note_event(event, json);
    queue_.push_back(std::move(script));
    schedule_locked(schedule);
  }
  // One pending drain at a time; it takes everything queued up to the moment it runs. Always
  // through the idle queue, also on the main thread, so a main-thread emit cannot overtake
  // events already waiting.
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &EventBridge::drain, this, nullptr);
}

void EventBridge::replay(std::string_view event) {
  bool schedule = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::vector<LastStateEvents::Event> events = last_.replay(event);
    // Nothing to replay means nothing is queued and no drain is scheduled.
    if (events.empty()) return;
    for (const LastStateEvents::Event& e : events) queue_.push_back(event_script(e.name, e.payload));
    schedule_locked(schedule);
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &EventBridge::drain, this, nullptr);
}

void EventBridge::note_batch_started(uint64_t id, std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  last_.note_batch_started(id, std::move(paths));
}

uint64_t EventBridge::downloads_ended() {
  std::lock_guard lock(mu_);
  return last_.downloads_ended();
}

void EventBridge::note_download_started(uint64_t ended_before, std::string progress) {
  std::lock_guard lock(mu_);
  last_.note_download_started(ended_before, std::move(progress));
}

void EventBridge::note_orphaned_pick(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  last_.note_orphaned_pick(paths);
}

int EventBridge::drain(void* self_ptr) {
  auto* self = static_cast<EventBridge*>(self_ptr);
  std::vector<std::string> scripts;
  bool more;
  {
    std::lock_guard lock(self->mu_);
    size_t bytes = 0;
    // The first script is always taken even above the byte limit, so an oversized event goes
    // alone; two queued scripts of 600 KB each go in two deliveries.
    while (!self->queue_.empty() && scripts.size() < MAX_DELIVERY_EVENTS &&
           (scripts.empty() || bytes + self->queue_.front().size() <= MAX_DELIVERY_BYTES)) {
      bytes += self->queue_.front().size();
      scripts.push_back(std::move(self->queue_.front()));
      self->queue_.pop_front();
    }
    // What is left goes in a delivery of its own, after what the loop has waiting meanwhile.
    more = self->scheduled_ = !self->queue_.empty();
  }
  // Delivered outside the lock so emitters on other threads are not held while scripts run.
  if (!scripts.empty() && self->deliver_) self->deliver_(scripts);
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

ProgramCommands with_long_work_noted(ProgramCommands commands, EventBridge& events) {
  // events is captured by reference, so the bridge must outlive the returned handler.
  return [commands = std::move(commands), &events](std::string_view name,
                                                   const nlohmann::json& args) -> std::optional<Result<std::string>> {
    if (name == CMD_DOWNLOAD_MODEL) {
      // Read before the command runs and passed on with the progress, for LastStateEvents to
      // compare.
      const uint64_t ended_before = events.downloads_ended();
      std::optional<Result<std::string>> answer = commands(name, args);
      // An unknown command or a failed one is passed back without noting anything.
      if (!answer || !answer->ok()) return answer;
      std::string progress;
      if (std::optional<Result<std::string>> status = commands(CMD_MODEL_STATUS, nlohmann::json::object());
          status && status->ok()) {
        if (Result<nlohmann::json> s = parse_json(**status); s.ok() && s->is_object()) {
          const nlohmann::json* received = json_member(*s, "received");
          const nlohmann::json* total = json_member(*s, "total");
          // Progress stays empty unless model_status answers with an object holding unsigned
          // received and total.
          if (received != nullptr && total != nullptr && received->is_number_unsigned() &&
              total->is_number_unsigned()) {
            progress = model_progress_payload(received->get<uint64_t>(), total->get<uint64_t>());
          }
        }
      }
      events.note_download_started(ended_before, std::move(progress));
      return answer;
    }
    if (name == CMD_BATCH_RUN) {
      std::optional<Result<std::string>> answer = commands(name, args);
      if (!answer || !answer->ok()) return answer;
      Result<nlohmann::json> id = parse_json(**answer);
      const nlohmann::json* paths = json_member(args, "paths");
      // The answer must be an unsigned request id and args must carry a paths array; non-string
      // entries are left out of the file list.
      if (!id.ok() || !id->is_number_unsigned() || paths == nullptr || !paths->is_array()) return answer;
      std::vector<std::string> files;
      for (const nlohmann::json& p : *paths) {
        if (p.is_string()) files.push_back(p.get<std::string>());
      }
      events.note_batch_started(id->get<uint64_t>(), std::move(files));
      return answer;
    }
    return commands(name, args);
  };
}

}  // namespace spotra
