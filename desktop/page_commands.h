// The page's seventeen commands: their handlers and the dispatcher. A command gets its name and one
// JSON argument object from the window shell, runs on the main thread, and answers once at once:
// JSON text (a request id, a small record, or null) or a failure whose message the page shows
// unchanged. Long work goes to the engine worker or a background task; its outcome arrives as
// events. The name -> handler table is PAGE_COMMANDS (desktop/page_protocol.h).
//
// An argument that is missing or of the wrong kind fails with
// "invalid args `{key}` for command `{name}`: {reason}" before anything changes; so does a path
// (open_image's `path`, export_cutout's `dest`, batch_run's `paths` and `outDir`) holding a NUL.
//
// Thread safety: the handlers and invoke_handler are called on the main thread, one call at a
// time; they share AppState with the worker thread and the download task through AppState's locks.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/app_services.h"
#include "desktop/app_state.h"
#include "desktop/page_protocol.h"

namespace spotra {

// Runs the command whose name equals `name` byte for byte and gives its answer; nothing (not
// handled, nothing done) for any other name, which the shell rejects with its own not-found error.
std::optional<CommandAnswer> invoke_handler(const AppHandle& app, AppState& state, std::string_view name,
                                            const nlohmann::json& args);

namespace commands {

// Engine status and settings.
CommandAnswer get_status(const CommandCall& call);
CommandAnswer get_settings(const CommandCall& call);
CommandAnswer set_settings(const CommandCall& call);

// The model files and their download.
CommandAnswer model_status(const CommandCall& call);
CommandAnswer download_model(const CommandCall& call);
CommandAnswer cancel_download(const CommandCall& call);

// Image commands: each sends one request to the engine worker and answers its request id.
CommandAnswer open_image(const CommandCall& call);
CommandAnswer segment_point(const CommandCall& call);
CommandAnswer segment_text(const CommandCall& call);
CommandAnswer segment_box(const CommandCall& call);
CommandAnswer export_cutout(const CommandCall& call);
CommandAnswer copy_cutout(const CommandCall& call);
CommandAnswer batch_run(const CommandCall& call);
CommandAnswer batch_cancel(const CommandCall& call);

// The MCP client registration (desktop/mcp_setup.h).
CommandAnswer mcp_info(const CommandCall& call);
CommandAnswer mcp_add_claude(const CommandCall& call);
CommandAnswer mcp_remove_claude(const CommandCall& call);

}  // namespace commands
}  // namespace spotra
