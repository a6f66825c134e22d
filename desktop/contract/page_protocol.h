// The page contract: every name the page and the back-end say to each other, in one place.
//
//   Calls: the page invokes one of the seventeen commands (PAGE_COMMAND_NAMES) by name with one
//   JSON argument object; the command answers once, with JSON text or a failure text
//   (CommandAnswer), which the window shell hands to the page as a resolved or a rejected call
//   (encode_reply). The front door (desktop/backend/page_commands.h) binds each name to its handler;
//   a handler reads its arguments with ArgReader (desktop/contract/command_args.h).
//   Events: the back-end emits the ten events below to every page view, each with a compact JSON
//   payload built by the builders of desktop/contract/event_payloads.h; emit_event sends one.
//
// The names are written here and nowhere else in the back-end; the page's own list is
// desktop/ui/src/contract.js, and a page test holds the two equal.
//
// Uses: desktop/host/ (the event sink), common/.
// Thread safety: the tables and the constants are immutable; emit_event and the payload builders
// are safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"
#include "desktop/host/app_services.h"

namespace spotra {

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

// The seventeen commands.
inline constexpr char CMD_GET_STATUS[] = "get_status";
inline constexpr char CMD_GET_SETTINGS[] = "get_settings";
inline constexpr char CMD_SET_SETTINGS[] = "set_settings";
inline constexpr char CMD_MODEL_STATUS[] = "model_status";
inline constexpr char CMD_DOWNLOAD_MODEL[] = "download_model";
inline constexpr char CMD_CANCEL_DOWNLOAD[] = "cancel_download";
inline constexpr char CMD_OPEN_IMAGE[] = "open_image";
inline constexpr char CMD_SEGMENT_POINT[] = "segment_point";
inline constexpr char CMD_SEGMENT_TEXT[] = "segment_text";
inline constexpr char CMD_SEGMENT_BOX[] = "segment_box";
inline constexpr char CMD_EXPORT_CUTOUT[] = "export_cutout";
inline constexpr char CMD_COPY_CUTOUT[] = "copy_cutout";
inline constexpr char CMD_BATCH_RUN[] = "batch_run";
inline constexpr char CMD_BATCH_CANCEL[] = "batch_cancel";
inline constexpr char CMD_MCP_INFO[] = "mcp_info";
inline constexpr char CMD_MCP_ADD_CLAUDE[] = "mcp_add_claude";
inline constexpr char CMD_MCP_REMOVE_CLAUDE[] = "mcp_remove_claude";

// Every command name, in the order of the front door's table.
inline constexpr std::array<std::string_view, 17> PAGE_COMMAND_NAMES = {
    CMD_GET_STATUS, CMD_GET_SETTINGS,  CMD_SET_SETTINGS, CMD_MODEL_STATUS,   CMD_DOWNLOAD_MODEL,    CMD_CANCEL_DOWNLOAD,
    CMD_OPEN_IMAGE, CMD_SEGMENT_POINT, CMD_SEGMENT_TEXT, CMD_SEGMENT_BOX,    CMD_EXPORT_CUTOUT,     CMD_COPY_CUTOUT,
    CMD_BATCH_RUN,  CMD_BATCH_CANCEL,  CMD_MCP_INFO,     CMD_MCP_ADD_CLAUDE, CMD_MCP_REMOVE_CLAUDE,
};

// The answer of a handled command: JSON text, or the failure text the page shows unchanged.
using CommandAnswer = Result<std::string>;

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
