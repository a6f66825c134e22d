// Reporting the engine status from the worker thread.
#include "desktop/worker/request_scope.h"

#include <utility>

#include "desktop/contract/event_payloads.h"

namespace spotra {

void emit_status(const AppHandle& app, SharedStatus& status, std::string_view state, std::optional<std::string> message,
                 std::optional<Device> device) {
  EngineStatus next;
  next.state = std::string(state);
  next.message = std::move(message);
  if (device) next.device = std::string(device_name(*device));
  // The payload is serialized before `next` is moved into the shared status on the following line,
  // since `next` must not be read after that move.
  const std::string payload = status_payload(next);
  status.set(std::move(next));
  emit_event(app, EVENT_STATUS, payload);
}

}  // namespace spotra
