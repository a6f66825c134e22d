// The command handlers, the command table and the dispatcher.
#include "desktop/backend/page_commands.h"

#include <exception>
#include <vector>

#include "common/json.h"
#include "common/utf8_text.h"
#include "desktop/contract/command_args.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/models/download_lock.h"
#include "desktop/models/model_download.h"
#include "desktop/models/model_folder.h"
#include "desktop/user_files/mcp_setup.h"

namespace spotra {
namespace {

// The failure text of every image command whose request the worker channel refuses; the tests
// match it word for word.
constexpr char WORKER_GONE[] = "worker is not running";
constexpr char EMPTY_PROMPT[] = "empty prompt";

// Evaluates `expr` once into `var_result`; on failure the enclosing handler returns that status as
// its answer, otherwise the value is moved into `var`. The helper name comes from `var`, so each
// `var` may be used once per scope.
#define SPOTRA_TRY_ASSIGN(var, expr)                    \
  auto var##_result = (expr);                           \
  if (!var##_result.ok()) return var##_result.status(); \
  auto var = std::move(var##_result).value()

// The answer is the id as decimal JSON text: id 3 answers "3".
std::string id_answer(uint64_t id) { return std::to_string(id); }
const std::string NULL_ANSWER = "null";

// Takes the next id and sends the request built for it; "worker is not running" when the worker is
// gone (the id stays used).
template <typename Build>
CommandAnswer send_request(AppState& state, Build build) {
  // The id is taken before the send, so a refused send still uses it up: after seven refused image
  // commands the next id is 8.
  const uint64_t id = state.take_request_id();
  // `build` gets the id so the request carries the same number the page receives.
  if (!state.send(build(id))) return Status::error(WORKER_GONE);
  return id_answer(id);
}

// The reader gets the command's name so each of its errors names both the command and the key.
ArgReader args_of(const CommandCall& call) { return ArgReader(call.name, call.args); }

// A prompt without its surrounding white space; "empty prompt" when nothing else is left.
Result<std::string> prompt_of(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // A text such as " \n" trims to nothing and is refused before any id is taken.
  if (trimmed.empty()) return Status::invalid_argument(EMPTY_PROMPT);
  return std::string(trimmed);
}

}  // namespace

namespace commands {

// The payload comes from the shared status; before any load it is
// {"state":"loading","message":null,"device":null}.
CommandAnswer get_status(const CommandCall& call) { return status_payload(call.state.status()); }

// Reads the settings file on each call, not AppState, so a file written by hand shows up at once;
// with no file `gpu` is null.
CommandAnswer get_settings(const CommandCall& call) {
  const Settings settings = load_settings(*call.app.services);
  nlohmann::ordered_json r;
  r["gpu"] = json_optional<nlohmann::ordered_json>(settings.gpu);
  return dump_compact(r);
}

// Save, then replace, then reload: a failed save leaves AppState unchanged and sends nothing,
// while a failed reload after a good save keeps the new settings.
CommandAnswer set_settings(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(settings, args_of(call).settings_record("settings"));
  if (Status saved = save_settings(*call.app.services, settings); !saved.ok()) return saved;
  // Only a change of `gpu` reloads: absent to "auto" is a change, "auto" to "auto" is not, and
  // other keys never count.
  const bool gpu_changed = call.state.replace_settings(std::move(settings));
  if (gpu_changed) {
    if (Status reloaded = reload_engine(call.app, call.state); !reloaded.ok()) return reloaded;
  }
  return NULL_ANSWER;
}

// A failure to resolve the model folder becomes the answer with its own text.
CommandAnswer model_status(const CommandCall& call) {
  auto status = spotra::model_status(*call.app.services);
  if (!status.ok()) return status.status();
  nlohmann::ordered_json r;
  r["installed"] = status->installed;
  r["total"] = status->total;
  r["received"] = status->received;
  return dump_compact(r);
}

CommandAnswer download_model(const CommandCall& call) {
  AppState& state = call.state;
  CancelFlag flag = state.start_download();
  // An empty flag means a download already holds it; the caller gets the error and no task is
  // spawned.
  if (!flag) return Status::error(DOWNLOAD_RUNNING);
  // This command owns the flag: it is forgotten when the run ends, or when the task never runs.
  try {
    // `app` is copied into the task but `state` is captured by reference, so the AppState must
    // outlive the task; the back-end's stop waits for it.
    call.app.services->spawn_task([app = call.app, &state, flag]() {
      try {
        download_models(app, flag, download_hooks(app, state));
      } catch (...) {
        // Without this catch a throwing download would leave the flag set and every later
        // download_model would be refused.
        state.clear_download_flag();  // never leave the flag set: a new download must be possible
      }
    });
  } catch (...) {
    // If spawning throws, the task never runs and nothing else would clear the flag; it is cleared
    // here, then the exception goes on to run_page_command.
    state.clear_download_flag();
    throw;
  }
  return NULL_ANSWER;
}

// Answers null even when no download is running.
CommandAnswer cancel_download(const CommandCall& call) {
  call.state.cancel_download();
  return NULL_ANSWER;
}

CommandAnswer open_image(const CommandCall& call) {
  // The path is taken as given, without trimming: " odd name.png " stays as it is.
  SPOTRA_TRY_ASSIGN(path, args_of(call).path("path"));
  return send_request(call.state, [&](uint64_t id) { return OpenRequest{std::filesystem::path(path), id}; });
}

CommandAnswer segment_point(const CommandCall& call) {
  const ArgReader args = args_of(call);
  // The JSON number is narrowed to float in the request, so 1.7 arrives as 1.7f.
  SPOTRA_TRY_ASSIGN(x, args.number("x"));
  SPOTRA_TRY_ASSIGN(y, args.number("y"));
  return send_request(call.state, [&](uint64_t id) { return SegmentPointRequest{id, x, y}; });
}

CommandAnswer segment_text(const CommandCall& call) {
  // A null or non-string text fails here and a blank one on the next line; both return before an
  // id is taken.
  SPOTRA_TRY_ASSIGN(text, args_of(call).text("text"));
  SPOTRA_TRY_ASSIGN(prompt, prompt_of(text));
  return send_request(call.state, [&](uint64_t id) { return SegmentTextRequest{std::move(prompt), id}; });
}

CommandAnswer segment_box(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(x, args.number("x"));
  SPOTRA_TRY_ASSIGN(y, args.number("y"));
  SPOTRA_TRY_ASSIGN(w, args.number("w"));
  SPOTRA_TRY_ASSIGN(h, args.number("h"));
  SPOTRA_TRY_ASSIGN(text, args.optional_text("text"));
  std::optional<std::string> prompt;  // a text of white space alone is no prompt: the box alone is searched
  if (text) {
    // Unlike segment_text, a blank prompt is no error here: its failure is dropped and the request
    // carries no text.
    if (Result<std::string> trimmed = prompt_of(*text); trimmed.ok()) prompt = std::move(trimmed).value();
  }
  return send_request(call.state, [&](uint64_t id) { return SegmentBoxRequest{std::move(prompt), id, x, y, w, h}; });
}

CommandAnswer export_cutout(const CommandCall& call) {
  const ArgReader args = args_of(call);
  // The list keeps its order and its duplicates: {2,0,2} reaches the worker as it stands.
  SPOTRA_TRY_ASSIGN(indices, args.index_list("indices"));
  SPOTRA_TRY_ASSIGN(dest, args.path("dest"));
  // All four arguments are read before the send, so an error in any of them takes no id.
  SPOTRA_TRY_ASSIGN(crop, args.boolean("crop"));
  SPOTRA_TRY_ASSIGN(separate, args.boolean("separate"));
  return send_request(call.state, [&](uint64_t id) {
    return ExportRequest{std::move(indices), std::filesystem::path(dest), id, crop, separate};
  });
}

CommandAnswer copy_cutout(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(indices, args_of(call).index_list("indices"));
  return send_request(call.state, [&](uint64_t id) { return CopyRequest{std::move(indices), id}; });
}

// The argument kinds are checked first, then the prompt, then the emptiness of `paths`: empty
// paths with an empty text answer "empty prompt".
CommandAnswer batch_run(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(paths, args.path_list("paths"));
  SPOTRA_TRY_ASSIGN(text, args.text("text"));
  SPOTRA_TRY_ASSIGN(out_dir, args.optional_path("outDir"));
  SPOTRA_TRY_ASSIGN(prompt, prompt_of(text));
  if (paths.empty()) return Status::invalid_argument("no files given");
  // The new flag is made only after every check has passed, so a refused run leaves batch_cancel
  // aimed at the newest accepted run.
  CancelFlag flag = call.state.new_batch_flag();
  return send_request(call.state, [&](uint64_t id) {
    BatchRequest request;
    request.paths.reserve(paths.size());
    for (const std::string& p : paths) request.paths.emplace_back(p);
    request.text = std::move(prompt);
    // An `outDir` of "" gives an empty path; null or absent gives no folder at all.
    if (out_dir) request.out_dir = std::filesystem::path(*out_dir);
    request.cancel = std::move(flag);
    request.id = id;
    return request;
  });
}

// Sets the newest run's flag; answers null even when no run has started.
CommandAnswer batch_cancel(const CommandCall& call) {
  call.state.cancel_batch();
  return NULL_ANSWER;
}

CommandAnswer mcp_info(const CommandCall& call) { return spotra::mcp_info(call.app); }
CommandAnswer mcp_add_claude(const CommandCall& call) { return spotra::mcp_add_claude(call.app); }
CommandAnswer mcp_remove_claude(const CommandCall& call) { return spotra::mcp_remove_claude(call.app); }

}  // namespace commands
// The entries must follow PAGE_COMMAND_NAMES one for one; the static_assert below fails the build
// otherwise.
constexpr std::array<PageCommand, 17> PAGE_COMMANDS = {{
    {CMD_GET_STATUS, commands::get_status},
    {CMD_GET_SETTINGS, commands::get_settings},
    {CMD_SET_SETTINGS, commands::set_settings},
    {CMD_MODEL_STATUS, commands::model_status},
    {CMD_DOWNLOAD_MODEL, commands::download_model},
    {CMD_CANCEL_DOWNLOAD, commands::cancel_download},
    {CMD_OPEN_IMAGE, commands::open_image},
    {CMD_SEGMENT_POINT, commands::segment_point},
    {CMD_SEGMENT_TEXT, commands::segment_text},
    {CMD_SEGMENT_BOX, commands::segment_box},
    {CMD_EXPORT_CUTOUT, commands::export_cutout},
    {CMD_COPY_CUTOUT, commands::copy_cutout},
    {CMD_BATCH_RUN, commands::batch_run},
    {CMD_BATCH_CANCEL, commands::batch_cancel},
    {CMD_MCP_INFO, commands::mcp_info},
    {CMD_MCP_ADD_CLAUDE, commands::mcp_add_claude},
    {CMD_MCP_REMOVE_CLAUDE, commands::mcp_remove_claude},
}};

// The table binds every name of the contract, in its order.
static_assert([] {
  for (size_t i = 0; i < PAGE_COMMAND_NAMES.size(); ++i) {
    if (PAGE_COMMANDS[i].name != PAGE_COMMAND_NAMES[i]) return false;
  }
  return true;
}());

// A linear search with exact comparison: "Get_status", "get_status " and "" all find nothing.
const PageCommand* find_page_command(std::string_view name) {
  for (const PageCommand& command : PAGE_COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandAnswer run_page_command(const PageCommand& command, const AppHandle& app, AppState& state,
                               const nlohmann::json& args) {
  try {
    // CommandCall holds references to `app`, `state` and `args`; they are valid only while this
    // call runs.
    return command.run(CommandCall{app, state, command.name, args});
  } catch (const std::exception& e) {
    // Nothing may escape a command: an allocation failure or a library's exception is its answer.
    return CommandAnswer(Status::error(e.what()));
  } catch (...) {
    // Throws that do not derive from std::exception still get an answer, with a fixed text.
    return CommandAnswer(Status::error("unexpected failure"));
  }
}

}  // namespace spotra
