// The command handlers, their argument reading, and the dispatcher.
#include "desktop/page_commands.h"

#include <algorithm>
#include <vector>

#include "common/json.h"
#include "desktop/mcp_setup.h"
#include "desktop/model_download.h"
#include "desktop/model_folder.h"
#include "common/utf8_text.h"

namespace spotra {
namespace {

// The answer of send_request when state.send refuses a request.
constexpr char WORKER_GONE[] = "worker is not running";
// segment_text and batch_run fail with this when the text is blank after trimming; segment_box
// drops a blank prompt instead of failing.
constexpr char EMPTY_PROMPT[] = "empty prompt";

// Reads the keys of one command's argument object; every failure names the command and the key.
class ArgReader {
 public:
  // Keeps only a view of the command name and a reference to the argument object, so both must
  // outlive the reader; args_of builds it from the call's own fields.
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // Any JSON number passes, integer or floating point, read as double and narrowed to float: an
  // integer 3 gives 3.0f.
  Result<float> number(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_number()) return wrong(key, *v, "a number");
    return static_cast<float>(v->get<double>());
  }
  Result<std::string> text(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return wrong(key, *v, "a string");
    return v->get<std::string>();
  }
  // An absent key and an explicit null both give an empty optional; only a present value that is
  // neither null nor a string fails.
  Result<std::optional<std::string>> optional_text(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return wrong(key, *v, "a string or null");
    return std::optional<std::string>(v->get<std::string>());
  }
  // A text that becomes a file-system path: a NUL in it would cut the path short, so it is refused.
  Result<std::string> path(const char* key) const {
    Result<std::string> text = this->text(key);
    if (text.ok() && has_nul(*text)) return nul_in_path(key);
    return text;
  }
  // The NUL check runs only when a string is present, so absent or null stays an empty optional.
  Result<std::optional<std::string>> optional_path(const char* key) const {
    Result<std::optional<std::string>> text = optional_text(key);
    if (text.ok() && *text && has_nul(**text)) return nul_in_path(key);
    return text;
  }
  // One NUL in any item fails the whole list, and the error names the key, not the item.
  Result<std::vector<std::string>> path_list(const char* key) const {
    Result<std::vector<std::string>> list = text_list(key);
    if (list.ok() && std::any_of(list->begin(), list->end(), has_nul)) return nul_in_path(key);
    return list;
  }
  // Strict: 0, 1 and "true" all fail with their described type.
  Result<bool> boolean(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    return v->get<bool>();
  }
  // Accepts unsigned and non-negative signed JSON integers; a float such as 1.0 fails even when
  // whole, and -1 fails as "integer `-1`". The error describes the offending item, not the list;
  // an empty array gives an empty vector.
  Result<std::vector<uint64_t>> index_list(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return wrong(key, *v, "a list of non-negative integers");
    std::vector<uint64_t> out;
    out.reserve(v->size());
    for (const nlohmann::json& item : *v) {
      if (item.is_number_unsigned()) {
        out.push_back(item.get<uint64_t>());
      } else if (item.is_number_integer() && item.get<int64_t>() >= 0) {
        out.push_back(static_cast<uint64_t>(item.get<int64_t>()));
      } else {
        return wrong(key, item, "a non-negative integer");
      }
    }
    return out;
  }
  // Stops at the first non-string item, so ["a", 2] fails with "integer `2`".
  Result<std::vector<std::string>> text_list(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return wrong(key, *v, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const nlohmann::json& item : *v) {
      if (!item.is_string()) return wrong(key, item, "a string");
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  // Only "gpu" is read; other keys in the object are ignored, and an absent or null gpu leaves the
  // field as Settings default-constructs it.
  Result<Settings> settings_record(const char* key) const {
    const nlohmann::json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_object()) return wrong(key, *v, "a settings object");
    Settings settings;
    if (auto it = v->find("gpu"); it != v->end() && !it->is_null()) {
      if (!it->is_string()) return wrong(key, *it, "a string or null for gpu");
      settings.gpu = it->get<std::string>();
    }
    return settings;
  }

 private:
  const nlohmann::json* find(const char* key) const { return json_member(args_, key); }
  Status fail(const char* key, const std::string& reason) const {
    // Every reader error has this shape, e.g. "invalid args `x` for command `segment_point`:
    // invalid type: string \"1\", expected a number".
    return Status::invalid_argument("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                                    "`: " + reason);
  }
  Status missing(const char* key) const {
    // The command and key appear twice in the final text: once from fail's prefix, once in this
    // reason.
    return fail(key, "command " + std::string(command_) + " missing required key " + key);
  }
  static bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
  Status nul_in_path(const char* key) const { return fail(key, "a path must not contain a NUL character"); }
  Status wrong(const char* key, const nlohmann::json& found, const char* expected) const {
    return fail(key, "invalid type: " + describe(found) + ", expected " + expected);
  }
  // What was found instead, as the reader's errors name it: "null", "integer `-1`", "string \"1\"".
  static std::string describe(const nlohmann::json& v) {
    // Objects and any other type fall to "map"; strings are dumped with their quotes and escapes.
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        return "null";
      case nlohmann::json::value_t::boolean:
        return "boolean `" + dump_compact(v) + "`";
      case nlohmann::json::value_t::number_integer:
      case nlohmann::json::value_t::number_unsigned:
        return "integer `" + dump_compact(v) + "`";
      case nlohmann::json::value_t::number_float:
        return "floating point `" + dump_compact(v) + "`";
      case nlohmann::json::value_t::string:
        return "string " + dump_compact(v);
      case nlohmann::json::value_t::array:
        return "sequence";
      default:
        return "map";
    }
  }

  std::string_view command_;
  const nlohmann::json& args_;
};

// Declares var_result and var in the caller's scope, returning the failure's Status from the
// enclosing handler; using the same var twice in one scope would not compile.
#define SPOTRA_TRY_ASSIGN(var, expr)                    \
  auto var##_result = (expr);                           \
  if (!var##_result.ok()) return var##_result.status(); \
  auto var = std::move(var##_result).value()

// Answers are JSON text: a request id is sent as a bare number, and commands with nothing to
// report answer the literal null.
std::string id_answer(uint64_t id) { return std::to_string(id); }
const std::string NULL_ANSWER = "null";

// Takes the next id and sends the request built for it; "worker is not running" when the worker is
// gone (the id stays used).
template <typename Build>
CommandAnswer send_request(AppState& state, Build build) {
  // The id is taken before sending, so a failed send still consumes it and later ids never repeat
  // it.
  const uint64_t id = state.take_request_id();
  if (!state.send(build(id))) return Status::error(WORKER_GONE);
  return id_answer(id);
}

ArgReader args_of(const CommandCall& call) { return ArgReader(call.name, call.args); }

}  // namespace

// Unknown names give nullopt rather than an error, so the caller can tell an unknown command from
// a failing one.
std::optional<CommandAnswer> invoke_handler(const AppHandle& app, AppState& state, std::string_view name,
                                            const nlohmann::json& args) {
  const PageCommand* command = find_page_command(name);
  if (!command) return std::nullopt;
  return run_page_command(*command, app, state, args);
}

namespace commands {

CommandAnswer get_status(const CommandCall& call) { return status_payload(call.state.status()); }

CommandAnswer get_settings(const CommandCall& call) {
  // Read from the settings file on each call, not from the state's copy.
  const Settings settings = load_settings(*call.app.services);
  nlohmann::ordered_json r;
  r["gpu"] = json_optional<nlohmann::ordered_json>(settings.gpu);
  return dump_compact(r);
}

CommandAnswer set_settings(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(settings, args_of(call).settings_record("settings"));
  // Saving comes first so a failed write leaves the running state untouched; a failed reload
  // afterwards returns its error with the new settings already saved and in the state.
  if (Status saved = save_settings(*call.app.services, settings); !saved.ok()) return saved;
  // replace_settings reports whether the gpu setting changed; only then is the engine reloaded.
  const bool gpu_changed = call.state.replace_settings(std::move(settings));
  if (gpu_changed) {
    if (Status reloaded = reload_engine(call.app, call.state); !reloaded.ok()) return reloaded;
  }
  return NULL_ANSWER;
}

CommandAnswer model_status(const CommandCall& call) {
  auto status = spotra::model_status(*call.app.services);
  if (!status.ok()) return status.status();
  nlohmann::ordered_json r;
  r["installed"] = status->installed;
  r["total"] = status->total;
  r["received"] = status->received;
  // Keys stay in the order installed, total, received; received can exceed total when a partial
  // file is longer than its row.
  return dump_compact(r);
}

CommandAnswer download_model(const CommandCall& call) {
  AppState& state = call.state;
  // An empty flag means another download holds it, so at most one runs at a time.
  CancelFlag flag = state.start_download();
  if (!flag) return Status::error("a download is already in progress");
  try {
    // The task holds state by reference, so the state must outlive the download.
    call.app.services->spawn_task([app = call.app, &state, flag]() {
      try {
        download_models(app, state, flag);
      } catch (...) {
        state.clear_download_flag();  // never leave the flag set: a new download must be possible
      }
    });
  } catch (...) {
    // spawn_task itself failed: the flag is released before the exception goes on to the caller,
    // or no download could ever start again.
    state.clear_download_flag();
    throw;
  }
  return NULL_ANSWER;
}

CommandAnswer cancel_download(const CommandCall& call) {
  // Answers null without reporting whether anything was running.
  call.state.cancel_download();
  return NULL_ANSWER;
}

CommandAnswer open_image(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(path, args_of(call).path("path"));
  // Capturing by reference is sound because send_request calls the builder before returning.
  return send_request(call.state, [&](uint64_t id) { return OpenRequest{std::filesystem::path(path), id}; });
}

CommandAnswer segment_point(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(x, args.number("x"));
  SPOTRA_TRY_ASSIGN(y, args.number("y"));
  return send_request(call.state, [&](uint64_t id) { return SegmentPointRequest{id, x, y}; });
}

CommandAnswer segment_text(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(text, args_of(call).text("text"));
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return Status::invalid_argument(EMPTY_PROMPT);
  // trimmed views into text, so it is copied into a string before the request leaves this scope.
  return send_request(call.state, [&](uint64_t id) { return SegmentTextRequest{std::string(trimmed), id}; });
}

CommandAnswer segment_box(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(x, args.number("x"));
  SPOTRA_TRY_ASSIGN(y, args.number("y"));
  SPOTRA_TRY_ASSIGN(w, args.number("w"));
  SPOTRA_TRY_ASSIGN(h, args.number("h"));
  // Keys are read in order x, y, w, h, text, and the first bad one is the error reported.
  SPOTRA_TRY_ASSIGN(text, args.optional_text("text"));
  std::optional<std::string> prompt;
  if (text) {
    const std::string_view trimmed = trim_white_space(*text);
    if (!trimmed.empty()) prompt = std::string(trimmed);
  }
  // A whitespace-only text becomes no prompt instead of an error, unlike segment_text.
  return send_request(call.state, [&](uint64_t id) { return SegmentBoxRequest{std::move(prompt), id, x, y, w, h}; });
}

CommandAnswer export_cutout(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(indices, args.index_list("indices"));
  SPOTRA_TRY_ASSIGN(dest, args.path("dest"));
  SPOTRA_TRY_ASSIGN(crop, args.boolean("crop"));
  SPOTRA_TRY_ASSIGN(separate, args.boolean("separate"));
  return send_request(call.state, [&](uint64_t id) {
    // indices is moved out; send_request calls the builder exactly once.
    return ExportRequest{std::move(indices), std::filesystem::path(dest), id, crop, separate};
  });
}

CommandAnswer copy_cutout(const CommandCall& call) {
  SPOTRA_TRY_ASSIGN(indices, args_of(call).index_list("indices"));
  return send_request(call.state, [&](uint64_t id) { return CopyRequest{std::move(indices), id}; });
}

CommandAnswer batch_run(const CommandCall& call) {
  const ArgReader args = args_of(call);
  SPOTRA_TRY_ASSIGN(paths, args.path_list("paths"));
  SPOTRA_TRY_ASSIGN(text, args.text("text"));
  SPOTRA_TRY_ASSIGN(out_dir, args.optional_path("outDir"));
  const std::string_view trimmed = trim_white_space(text);
  // Checks run in this order: a call with no paths and a blank text fails with "empty prompt", not
  // "no files given".
  if (trimmed.empty()) return Status::invalid_argument(EMPTY_PROMPT);
  if (paths.empty()) return Status::invalid_argument("no files given");
  // The batch flag is made only after every check passes, so a rejected call creates none; it
  // moves into the request, where batch_cancel can reach it.
  CancelFlag flag = call.state.new_batch_flag();
  return send_request(call.state, [&](uint64_t id) {
    BatchRequest request;
    request.paths.reserve(paths.size());
    for (const std::string& p : paths) request.paths.emplace_back(p);
    request.text = std::string(trimmed);
    if (out_dir) request.out_dir = std::filesystem::path(*out_dir);
    request.cancel = std::move(flag);
    request.id = id;
    return request;
  });
}

CommandAnswer batch_cancel(const CommandCall& call) {
  // Answers null whether or not a batch is running.
  call.state.cancel_batch();
  return NULL_ANSWER;
}

// The three MCP commands pass straight through to the setup functions, whose answers they return
// unchanged.
CommandAnswer mcp_info(const CommandCall& call) { return spotra::mcp_info(call.app); }
CommandAnswer mcp_add_claude(const CommandCall& call) { return spotra::mcp_add_claude(call.app); }
CommandAnswer mcp_remove_claude(const CommandCall& call) { return spotra::mcp_remove_claude(call.app); }

}  // namespace commands
}  // namespace spotra
