// The page's seventeen commands and their dispatcher. A command gets its name and one JSON argument
// object from the window shell, runs on the main thread, and answers once at once: JSON text (a
// request id, a small record, or null) or a failure whose message the page shows unchanged.
// Long work goes to the engine worker or a background task; its outcome arrives as events.
//
// Thread safety: invoke_handler is called on the main thread, one call at a time; it shares
// AppState with the worker thread and the download task through AppState's locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/app_services.h"
#include "desktop/app_state.h"

namespace spotra {

// The answer of a handled command: JSON text, or the failure text.
using CommandAnswer = Result<std::string>;

// Runs the command whose name equals `name` byte for byte and gives its answer; nothing (not
// handled, nothing done) for any other name, which the shell rejects with its own not-found error.
// An argument that is missing or of the wrong kind fails with
// "invalid args `{key}` for command `{name}`: {reason}" before anything changes.
std::optional<CommandAnswer> invoke_handler(const AppHandle& app, AppState& state, std::string_view name,
                                            const nlohmann::json& args);

}  // namespace spotra
