// invoke_handler: runs a page command by name, as Backend::invoke does without its stop check, for
// the tests of the commands and the worker.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/backend/app_state.h"
#include "desktop/backend/page_commands.h"

namespace spotra {

// Runs the command whose name equals `name` byte for byte and gives its answer; nothing (not
// handled, nothing done) for any other name.
inline std::optional<CommandAnswer> invoke_handler(const AppHandle& app, AppState& state, std::string_view name,
                                                   const nlohmann::json& args) {
  const PageCommand* command = find_page_command(name);
  if (!command) return std::nullopt;
  return run_page_command(*command, app, state, args);
}

}  // namespace spotra
