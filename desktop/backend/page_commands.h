// The page's seventeen commands: their handlers, the table binding each name of the contract
// (desktop/contract/page_protocol.h) to its handler, and the one layer that turns whatever a
// handler throws into its failure answer. A command gets its name and one JSON argument object
// from the window shell, runs on the main thread, and answers once at once: JSON text (a request
// id, a small record, or null) or a failure whose message the page shows unchanged. Long work goes
// to the engine worker or a background task; its outcome arrives as events.
//
// An argument that is missing or of the wrong kind fails with
// "invalid args `{key}` for command `{name}`: {reason}" before anything changes; so does a path
// (open_image's `path`, export_cutout's `dest`, batch_run's `paths` and `outDir`) holding a NUL
// (desktop/contract/command_args.h).
//
// Uses: every wing below the front door (contract, user_files, models, worker, host).
// Thread safety: the handlers are called on the main thread, one call at a time; they share
// AppState with the worker thread and the download task through AppState's locks.
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/backend/app_state.h"
#include "desktop/contract/page_protocol.h"
#include "desktop/host/app_services.h"

namespace spotra {

// One call of a command as its handler sees it.
struct CommandCall {
  const AppHandle& app;
  AppState& state;
  std::string_view name;       // the command's name
  const nlohmann::json& args;  // the argument object; a command without arguments ignores it
};

// A command's handler. Runs to its end on the main thread and answers once; long work goes to the
// engine worker or a background task. May throw (run_page_command turns it into the answer).
using CommandHandler = CommandAnswer (*)(const CommandCall& call);

struct PageCommand {
  std::string_view name;
  CommandHandler run;
};

// The seventeen commands, in the order of PAGE_COMMAND_NAMES.
extern const std::array<PageCommand, 17> PAGE_COMMANDS;

// The command whose name equals `name` byte for byte (no case folding, no trimming), or null.
const PageCommand* find_page_command(std::string_view name);

// Runs `command` with `args`. Nothing the handler throws escapes: an exception (an allocation
// failure, a library's exception) becomes a failure answer with its text.
CommandAnswer run_page_command(const PageCommand& command, const AppHandle& app, AppState& state,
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
