// Event sending and the reply encoder.
#include "desktop/contract/page_protocol.h"

namespace spotra {

void emit_event(const AppHandle& app, std::string_view event, std::string_view payload) noexcept {
  try {
    app.events->emit(event, payload);
  } catch (...) {
  }
}

PageReply encode_reply(const CommandAnswer& answer) {
  if (answer.ok()) return {true, *answer};
  return {false, answer.message()};
}

}  // namespace spotra
