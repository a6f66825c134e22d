// The command table, event sending and the reply encoder.
#include "desktop/page_protocol.h"

#include <exception>

#include "desktop/page_commands.h"

namespace spotra {

void emit_event(const AppHandle& app, std::string_view event, std::string_view payload) noexcept {
  // The catch-all keeps the noexcept promise: an exception from the sink would otherwise end the
  // program through std::terminate.
  try {
    app.events->emit(event, payload);
  } catch (...) {
  }
}

// find_page_command scans this table in order and stops at the first equal name, so of two entries
// with the same name only the first could ever run.
const std::array<PageCommand, 17> PAGE_COMMANDS = {{
    {"get_status", commands::get_status},
    {"get_settings", commands::get_settings},
    {"set_settings", commands::set_settings},
    {"model_status", commands::model_status},
    {"download_model", commands::download_model},
    {"cancel_download", commands::cancel_download},
    {"open_image", commands::open_image},
    {"segment_point", commands::segment_point},
    {"segment_text", commands::segment_text},
    {"segment_box", commands::segment_box},
    {"export_cutout", commands::export_cutout},
    {"copy_cutout", commands::copy_cutout},
    {"batch_run", commands::batch_run},
    {"batch_cancel", commands::batch_cancel},
    {"mcp_info", commands::mcp_info},
    {"mcp_add_claude", commands::mcp_add_claude},
    {"mcp_remove_claude", commands::mcp_remove_claude},
}};

const PageCommand* find_page_command(std::string_view name) {
  for (const PageCommand& command : PAGE_COMMANDS) {
    // The returned pointer refers into the static table, so it stays valid for the whole program.
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandAnswer run_page_command(const PageCommand& command, const AppHandle& app, AppState& state,
                               const nlohmann::json& args) {
  try {
    // The CommandCall only refers to app, state and args, so it is valid only while this call
    // lasts.
    return command.run(CommandCall{app, state, command.name, args});
  } catch (const std::exception& e) {
    // Nothing may escape a command: an allocation failure or a library's exception is its answer.
    return CommandAnswer(Status::error(e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no text, so the page gets this fixed
    // one.
    return CommandAnswer(Status::error("unexpected failure"));
  }
}

PageReply encode_reply(const CommandAnswer& answer) {
  if (answer.ok()) return {true, *answer};
  return {false, answer.message()};
}

}  // namespace spotra
