// The page protocol: everything the page and the back-end say to each other, in one place.
//
//   Calls: the page invokes one of the seventeen commands (PAGE_COMMANDS) by name with one JSON
//   argument object; the command answers once, with JSON text or a failure text (CommandAnswer),
//   which the window shell hands to the page as a resolved or a rejected call (encode_reply).
//   Events: the back-end emits the ten events below to every page view, each with a compact JSON
//   payload built by the builders of desktop/event_payloads.h; emit_event sends one.
//
// Thread safety: the table and the constants are immutable; emit_event and the payload builders
// are safe from any thread. A command handler runs on the main thread, one call at a time.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/app_services.h"
#include "desktop/event_payloads.h"

namespace spotra {

class AppState;

// ---------------------------------------------------------------------------------------------
// Events

inline constexpr char EVENT_STATUS[] = "spotra:status";                  // status_payload
inline constexpr char EVENT_OPENED[] = "spotra:opened";                  // opened_payload
inline constexpr char EVENT_OPENED_ERROR[] = "spotra:opened-error";      // open_failure_payload, not_loaded_payload
inline constexpr char EVENT_RESULT[] = "spotra:result";                  // segment_result_payload, not_loaded_payload
inline constexpr char EVENT_EXPORT[] = "spotra:export";                  // export_result_payload, not_loaded_payload
inline constexpr char EVENT_BATCH_PROGRESS[] = "spotra:batch-progress";  // batch_progress_payload
inline constexpr char EVENT_BATCH_DONE[] = "spotra:batch-done";          // batch_summary_payload, not_loaded_payload
inline constexpr char EVENT_MODEL_PROGRESS[] = "model:progress";         // model_progress_payload
inline constexpr char EVENT_MODEL_DONE[] = "model:done";                 // model_done_payload
inline constexpr char EVENT_MODEL_ERROR[] = "model:error";               // model_error_payload

// Every event name the back-end emits.
inline constexpr std::array<std::string_view, 10> PAGE_EVENTS = {
    EVENT_STATUS,         EVENT_OPENED,     EVENT_OPENED_ERROR,   EVENT_RESULT,     EVENT_EXPORT,
    EVENT_BATCH_PROGRESS, EVENT_BATCH_DONE, EVENT_MODEL_PROGRESS, EVENT_MODEL_DONE, EVENT_MODEL_ERROR,
};

// Sends `payload` as `event` to every page view. A failure to emit (a view that is gone, a sink
// that throws) is ignored: the caller neither retries nor waits.
void emit_event(const AppHandle& app, std::string_view event, std::string_view payload) noexcept;

// ---------------------------------------------------------------------------------------------
// Commands

// The answer of a handled command: JSON text, or the failure text the page shows unchanged.
using CommandAnswer = Result<std::string>;

// One call of a command as its handler sees it.
struct CommandCall {
  const AppHandle& app;
  AppState& state;
  std::string_view name;       // the command's name
  const nlohmann::json& args;  // the argument object; a command without arguments ignores it
};

// A command's handler. Runs to its end on the main thread and answers once; long work goes to the
// engine worker or a background task. May throw (the dispatcher turns it into the answer).
using CommandHandler = CommandAnswer (*)(const CommandCall& call);

struct PageCommand {
  std::string_view name;
  CommandHandler run;
};

// The seventeen commands (handlers in desktop/page_commands.h).
extern const std::array<PageCommand, 17> PAGE_COMMANDS;

// The command whose name equals `name` byte for byte (no case folding, no trimming), or null.
const PageCommand* find_page_command(std::string_view name);

// Runs `command` with `args`. Nothing the handler throws escapes: an exception (an allocation
// failure, a library's exception) becomes a failure answer with its text.
CommandAnswer run_page_command(const PageCommand& command, const AppHandle& app, AppState& state,
                               const nlohmann::json& args);

// ---------------------------------------------------------------------------------------------
// Replies

// What the window shell gives the page for one answered call.
struct PageReply {
  bool resolved = false;  // true: resolve the call with the JSON value `text`
  std::string text;       // the answer's JSON text, or the bare failure text to reject with
  friend bool operator==(const PageReply&, const PageReply&) = default;
};

// The reply for `answer`: resolved with its JSON text, or rejected with its failure text.
PageReply encode_reply(const CommandAnswer& answer);

}  // namespace spotra
