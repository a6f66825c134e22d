/*
 * Handles every page message. It checks the message's size and nesting before parsing and requires
 * a {cmd, args} object. It refuses any window but the main one and any page not the program's own.
 * Names with ':' pass the grants check and go to run_service; other names go to the
 * program-commands callback. run_service checks arguments with the optional_* and parse_filters
 * helpers and answers identity and window queries at once. It keeps subscriptions with increasing
 * ids and hands dialogs to ShellPlatform through a callback built by dialog_answer. That callback
 * compares the page counter at opening with the current one, which page_gone() bumps.
 */
#include "desktop/shell/page_calls.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>

#include "common/json.h"
#include "common/utf8_text.h"
#include "desktop/shell/permissions.h"

namespace spotra {
namespace {

using nlohmann::json;

// The argument `key` of service `cmd` as a string; absent or null gives nothing.
Result<std::optional<std::string>> optional_string(const json& args, const char* key, const std::string& cmd) {
  const auto it = args.find(key);
  // Absent and null both read as "not given", not as an error. Any other non-string type fails
  // with a text naming the key and the command.
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Status::invalid_argument("invalid args `" + std::string(key) + "` for command `" + cmd +
                                    "`: expected a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> optional_bool(const json& args, const char* key, const std::string& cmd) {
  const auto it = args.find(key);
  // Absent or null reads as false.
  if (it == args.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return Status::invalid_argument("invalid args `" + std::string(key) + "` for command `" + cmd +
                                    "`: expected a boolean");
  }
  return it->get<bool>();
}

// A missing or null list gives no filters. Any malformed entry fails the whole list with one
// message. A non-string name is ignored, but "extensions" must be an array of strings, which may
// be empty.
Result<std::vector<FileFilter>> parse_filters(const json& args, const std::string& cmd) {
  std::vector<FileFilter> out;
  const auto it = args.find("filters");
  if (it == args.end() || it->is_null()) return out;
  const Status bad = Status::invalid_argument("invalid args `filters` for command `" + cmd +
                                              "`: expected a list of {name, extensions}");
  if (!it->is_array()) return bad;
  for (const json& f : *it) {
    if (!f.is_object()) return bad;
    FileFilter filter;
    const auto name = f.find("name");
    if (name != f.end() && name->is_string()) filter.name = name->get<std::string>();
    const auto exts = f.find("extensions");
    if (exts == f.end() || !exts->is_array()) return bad;
    for (const json& e : *exts) {
      if (!e.is_string()) return bad;
      filter.extensions.push_back(e.get<std::string>());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// The result includes the quotes, e.g. My App -> "My App", so it can be passed straight to
// resolve_reply; the text goes through to_valid_utf8 first.
std::string json_string(std::string_view text) { return dump_compact(json(to_valid_utf8(text))); }

}  // namespace

// The byte limit is checked first. A single pass then tracks whether it is inside a string, where
// a backslash skips the next character so \" does not end the string. It counts opening brackets
// outside strings, e.g. {"a":[[1]]} reaches depth 3. Malformed text that passes is left to the
// parser.
Status check_page_message_size(std::string_view message_json) {
  if (message_json.size() > MAX_PAGE_MESSAGE_BYTES) {
    return Status::invalid_argument("invalid page message: larger than " + std::to_string(MAX_PAGE_MESSAGE_BYTES) +
                                    " bytes");
  }
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : message_json) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 32, the 33rd open level is the first one refused, before the rest is read.
      if (++depth > MAX_PAGE_MESSAGE_DEPTH) {
        return Status::invalid_argument("invalid page message: nested deeper than " +
                                        std::to_string(MAX_PAGE_MESSAGE_DEPTH) + " levels");
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return Status();
}

std::string with_filter_extension(const std::string& chosen, const std::vector<FileFilter>& filters) {
  // With no filter, or several, there is no single extension to choose.
  if (filters.size() != 1 || filters.front().extensions.empty()) return chosen;
  const std::string& extension = filters.front().extensions.front();
  // Extensions with glob characters or a slash, such as "*", leave the path unchanged.
  if (extension.empty() || extension.find_first_of("*?[]/") != std::string::npos) return chosen;
  const std::filesystem::path path(chosen);
  const std::string name = path.filename().string();
  // An empty file name (e.g. a path ending in "/") or one with an extension ("photo.jpg") is kept;
  // "cutout" with filter png becomes "cutout.png".
  if (name.empty() || path.has_extension()) return chosen;
  return chosen + "." + extension;
}

std::string dialog_answer_json(const DialogResult& result, bool multiple) {
  // A cancelled dialog gives null in both modes. In multiple mode an empty list still gives [].
  if (!result) return "null";
  if (multiple) {
    json list = json::array();
    for (const std::string& p : *result) list.push_back(to_valid_utf8(p));
    return dump_compact(list);
  }
  // In single mode only the first path is used: ["/a","/b"] gives "/a".
  if (result->empty()) return "null";
  return json_string(result->front());
}

std::string case_insensitive_pattern(std::string_view extension) {
  std::string out = "*.";
  // Characters are read as unsigned char so isalpha and tolower never receive a negative value.
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      out += '[';
      out += static_cast<char>(std::tolower(c));
      out += static_cast<char>(std::toupper(c));
      out += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      out += '[';
      out += static_cast<char>(c);
      out += ']';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

PageCalls::PageCalls(ProgramCommands commands, ShellPlatform& platform, AppIdentity identity)
    : commands_(std::move(commands)), platform_(platform), identity_(std::move(identity)) {}

void PageCalls::dispatch(std::string_view message_json, std::string_view window_label, std::string_view page_uri,
                         ReplyFn reply) {
  try {
    if (Status fits = check_page_message_size(message_json); !fits.ok()) {
      reply(reject_reply(fits.message()));
      return;
    }
    Result<json> message = parse_json(message_json);
    // The command must be parsed before the window and origin check so the rejection can name it.
    if (!message.ok() || !message->is_object() || !message->contains("cmd") || !(*message)["cmd"].is_string()) {
      reply(reject_reply("invalid page message: expected {cmd, args}"));
      return;
    }
    const std::string cmd = (*message)["cmd"].get<std::string>();
    // A missing or null "args" becomes {}. Other non-objects pass on: services reject them and
    // program commands receive them as they are.
    json args = message->value("args", json::object());
    if (args.is_null()) args = json::object();

    if (window_label != MAIN_WINDOW_LABEL || !is_own_page(page_uri)) {
      reply(reject_reply("Command " + cmd + " not allowed by ACL"));
      return;
    }
    // Only names with ':' are services and need a grant. Program commands rely on the window and
    // origin check above.
    if (cmd.find(':') != std::string::npos) {
      if (Status granted = check_service(cmd, window_label, page_uri); !granted.ok()) {
        reply(reject_reply(granted.message()));
        return;
      }
      run_service(cmd, args, std::move(reply));
      return;
    }
    // The callback returns nothing for a name it does not know; that becomes "not found".
    std::optional<Result<std::string>> answer = commands_(cmd, args);
    reply(answer ? encode_reply(*answer) : reject_reply("command " + cmd + " not found"));
  } catch (const std::exception& e) {
    reply(reject_reply(std::string("internal error: ") + e.what()));
  } catch (...) {
    reply(reject_reply("internal error"));
  }
}

void PageCalls::run_service(const std::string& cmd, const json& args, ReplyFn reply) {
  // Captures `reply` by reference and is only used before `reply` is moved into a platform
  // callback.
  const auto fail = [&](const Status& s) { reply(reject_reply(s.message())); };
  if (!args.is_object()) {
    fail(Status::invalid_argument("invalid args for command `" + cmd + "`: expected an object"));
    return;
  }

  if (cmd == "app:name") return reply(resolve_reply(json_string(identity_.name)));
  if (cmd == "app:version") return reply(resolve_reply(json_string(identity_.version)));
  if (cmd == "app:identifier") return reply(resolve_reply(json_string(identity_.identifier)));

  if (cmd == "event:listen") {
    auto event = optional_string(args, "event", cmd);
    if (!event.ok()) return fail(event.status());
    if (!event->has_value() || (*event)->empty()) {
      return fail(Status::invalid_argument("invalid args `event` for command `event:listen`: expected a string"));
    }
    // Ids start at 1 and are not reset by page_gone(), so an id from an earlier page never matches
    // a new subscription.
    const uint64_t id = next_subscription_++;
    subscriptions_.emplace_back(**event, id);
    // The reply goes first, so the page has its id before the subscribed handler runs.
    reply(resolve_reply(std::to_string(id)));
    if (subscribed_) subscribed_(**event);
    return;
  }
  if (cmd == "event:unlisten") {
    const auto id = args.find("id");
    // The id must be a non-negative integer; a negative or fractional number is refused. An
    // unknown id removes nothing and still resolves null.
    if (id == args.end() || !id->is_number_unsigned()) {
      return fail(Status::invalid_argument("invalid args `id` for command `event:unlisten`: expected a number"));
    }
    const uint64_t wanted = id->get<uint64_t>();
    std::erase_if(subscriptions_, [&](const auto& s) { return s.second == wanted; });
    return reply(resolve_reply("null"));
  }
  if (cmd == "event:emit" || cmd == "event:emit-to") {
    // The page emits no events of its own; the service is granted but carries nothing anywhere.
    return reply(resolve_reply("null"));
  }

  if (cmd == "dialog:open") {
    OpenDialogOptions options;
    auto multiple = optional_bool(args, "multiple", cmd);
    auto directory = optional_bool(args, "directory", cmd);
    auto filters = parse_filters(args, cmd);
    auto title = optional_string(args, "title", cmd);
    // All arguments are parsed first, and the first failure in this order is the one reported.
    for (const Status& s : {multiple.status(), directory.status(), filters.status(), title.status()}) {
      if (!s.ok()) return fail(s);
    }
    options.multiple = *multiple;
    options.directory = *directory;
    options.filters = std::move(*filters);
    options.title = std::move(*title);
    const OrphanedPick::Kind kind = options.directory ? OrphanedPick::Kind::kFolder : OrphanedPick::Kind::kFiles;
    platform_.open_dialog(options, dialog_answer(std::move(reply), kind, options.multiple));
    return;
  }
  if (cmd == "dialog:save") {
    SaveDialogOptions options;
    auto default_path = optional_string(args, "defaultPath", cmd);
    auto filters = parse_filters(args, cmd);
    auto title = optional_string(args, "title", cmd);
    for (const Status& s : {default_path.status(), filters.status(), title.status()}) {
      if (!s.ok()) return fail(s);
    }
    // A path cannot hold a NUL character.
    if (default_path->has_value() && (*default_path)->find('\0') != std::string::npos) {
      return fail(Status::invalid_argument(
          "invalid args `defaultPath` for command `dialog:save`: a path must not contain a NUL character"));
    }
    options.default_path = std::move(*default_path);
    options.filters = std::move(*filters);
    options.title = std::move(*title);
    platform_.save_dialog(options, dialog_answer(std::move(reply), OrphanedPick::Kind::kSaveTarget, false));
    return;
  }
  if (cmd == "dialog:message") {
    auto message = optional_string(args, "message", cmd);
    auto title = optional_string(args, "title", cmd);
    if (!message.ok()) return fail(message.status());
    if (!title.ok()) return fail(title.status());
    // A missing message shows as empty text. The copied reply resolves null once the dialog is
    // dismissed.
    platform_.message_dialog(message->value_or(""), *title, [reply] { reply(resolve_reply("null")); });
    return;
  }
  if (cmd == "opener:open-url") {
    auto url = optional_string(args, "url", cmd);
    if (!url.ok()) return fail(url.status());
    if (!url->has_value()) {
      return fail(Status::invalid_argument("invalid args `url` for command `opener:open-url`: expected a string"));
    }
    // The link scope is checked before the platform opens anything; either failure's text becomes
    // the rejection.
    if (Status allowed = check_open_url(**url); !allowed.ok()) return fail(allowed);
    if (Status opened = platform_.open_url(**url); !opened.ok()) return fail(opened);
    return reply(resolve_reply("null"));
  }

  if (cmd == "window:inner-size" || cmd == "window:outer-size") {
    const ShellPlatform::Size size = cmd == "window:inner-size" ? platform_.inner_size() : platform_.outer_size();
    // ordered_json keeps width before height: {"width":800,"height":600}.
    nlohmann::ordered_json answer;
    answer["width"] = size.width;
    answer["height"] = size.height;
    return reply(resolve_reply(dump_compact(answer)));
  }
  if (cmd == "window:title") return reply(resolve_reply(json_string(platform_.title())));
  if (cmd == "window:is-maximized") return reply(resolve_reply(platform_.is_maximized() ? "true" : "false"));
  if (cmd == "window:toggle-maximize") {
    platform_.toggle_maximize();
    return reply(resolve_reply("null"));
  }
  // A name with ':' that passed the grants but matches no service still gets "not found".
  reply(reject_reply("command " + cmd + " not found"));
}

std::function<void(DialogResult)> PageCalls::dialog_answer(ReplyFn reply, OrphanedPick::Kind kind, bool multiple) {
  // Captures `this`, so the object must outlive any dialog still open. `page` records which page
  // opened the dialog.
  return [this, reply = std::move(reply), kind, multiple, page = page_](DialogResult result) {
    // Given either way: the call's reply holds what WebKit keeps for the call until it is answered.
    reply(resolve_reply(dialog_answer_json(result, multiple)));
    // The result is moved only after dialog_answer_json has read it. A pick goes on only if the
    // page changed, the user chose something and a handler is set.
    if (page == page_ || !result || result->empty() || !orphaned_) return;
    orphaned_(OrphanedPick{kind, std::move(*result)});
  };
}

bool PageCalls::is_subscribed(std::string_view event) const {
  // Linear scan; each listen has its own entry, so unlistening one id leaves other subscriptions
  // to the same event in place.
  return std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& s) { return s.first == event; });
}

}  // namespace spotra
