// The one entry of every call the page makes: {cmd, args} from the page's message handler, routed
// to a program command (names without ":") or to one of the shell's services (names with ":",
// checked against the grants first), with exactly one reply: the JSON text the page's promise
// resolves with, or the bare text it rejects with.
//
// The services that need the window or the desktop (dialogs, opening a link, the window's size)
// are reached through ShellPlatform, which the GTK glue implements and tests fake. Everything
// else (argument checks, grants, link scope, subscriptions, encoding) lives here.
//
// Thread safety: main thread only. A reply may be given later (after a dialog), also on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "desktop/contract/page_protocol.h"

namespace spotra {

// Limits of one page message (the JSON text of {cmd, args}); a message beyond either is rejected
// before it is parsed.
inline constexpr size_t MAX_PAGE_MESSAGE_BYTES = 16u << 20;
inline constexpr int MAX_PAGE_MESSAGE_DEPTH = 32;

// Ok, or the rejection text for a message larger than MAX_PAGE_MESSAGE_BYTES or nested deeper
// than MAX_PAGE_MESSAGE_DEPTH arrays and objects. Brackets inside strings do not count.
Status check_page_message_size(std::string_view message_json);

// What the page gets back (PageReply of the page protocol): resolve with `text` as JSON, or
// reject with `text` as the message.
inline PageReply resolve_reply(std::string json) { return PageReply{true, std::move(json)}; }
inline PageReply reject_reply(std::string message) { return PageReply{false, std::move(message)}; }
using ReplyFn = std::function<void(PageReply)>;

// A program command: JSON text or failure text, nothing when the name is unknown.
using ProgramCommands =
    std::function<std::optional<Result<std::string>>(std::string_view name, const nlohmann::json& args)>;

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, as the page gives them
};

struct OpenDialogOptions {
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
};

struct SaveDialogOptions {
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> title;
};

// The chosen paths (absolute), or nothing when the user cancelled.
using DialogResult = std::optional<std::vector<std::string>>;

class ShellPlatform {
 public:
  ShellPlatform() = default;
  ShellPlatform(const ShellPlatform&) = delete;
  ShellPlatform& operator=(const ShellPlatform&) = delete;
  virtual ~ShellPlatform() = default;

  // Dialogs answer through `done`, once, on the main thread.
  virtual void open_dialog(const OpenDialogOptions& options, std::function<void(DialogResult)> done) = 0;
  virtual void save_dialog(const SaveDialogOptions& options, std::function<void(DialogResult)> done) = 0;
  virtual void message_dialog(const std::string& message, const std::optional<std::string>& title,
                              std::function<void()> done) = 0;
  // Opens `url` (already checked against the link scope) in the default browser.
  virtual Status open_url(const std::string& url) = 0;
  struct Size {
    int width = 0;
    int height = 0;
  };
  virtual Size inner_size() = 0;
  virtual Size outer_size() = 0;
  virtual std::string title() = 0;
  virtual bool is_maximized() = 0;
  virtual void toggle_maximize() = 0;
};

// What a dialog answered after the page that opened it was gone (its process ended, or the page
// was loaded again): the answer cannot reach that page, so the shell decides what becomes of it.
struct OrphanedPick {
  enum class Kind { kFiles, kFolder, kSaveTarget };
  Kind kind = Kind::kFiles;
  std::vector<std::string> paths;  // never empty: a cancelled dialog is no pick
};

// Identity the "app:" services answer with.
struct AppIdentity {
  std::string name;
  std::string version;
  std::string identifier;
};

class PageCalls {
 public:
  PageCalls(ProgramCommands commands, ShellPlatform& platform, AppIdentity identity);
  PageCalls(const PageCalls&) = delete;
  PageCalls& operator=(const PageCalls&) = delete;

  // Handles one message of the page (`message_json` = the JSON of {cmd, args}) coming from window
  // `window_label` whose page is `page_uri`. Calls `reply` exactly once, now or later. A message
  // beyond the limits above is rejected unread; a page of any other origin, or another window,
  // gets "Command {cmd} not allowed by ACL" for everything; an unknown program command gets
  // "command {cmd} not found". Never throws.
  void dispatch(std::string_view message_json, std::string_view window_label, std::string_view page_uri, ReplyFn reply);

  // Whether the page holds a subscription to `event` (the shell emits regardless; the page's
  // adapter delivers by its own table).
  bool is_subscribed(std::string_view event) const;

  // The page is gone (its process ended) or was loaded again: its subscriptions end with it, and
  // the answers of the dialogs it opened go to the orphaned-pick handler instead of the page.
  void page_gone() {
    subscriptions_.clear();
    ++page_;
  }
  void page_loaded() { page_gone(); }

  // Called (on the main thread) once an "event:listen" has been answered, with its event name.
  void set_subscribed_handler(std::function<void(const std::string& event)> handler) {
    subscribed_ = std::move(handler);
  }
  // Called with what a dialog of a page that is gone answered; without a handler it is dropped.
  void set_orphaned_pick_handler(std::function<void(OrphanedPick)> handler) { orphaned_ = std::move(handler); }

 private:
  void run_service(const std::string& cmd, const nlohmann::json& args, ReplyFn reply);
  // Replies to the page that opened a dialog, or, when that page is gone, hands the pick on.
  std::function<void(DialogResult)> dialog_answer(ReplyFn reply, OrphanedPick::Kind kind, bool multiple);

  ProgramCommands commands_;
  ShellPlatform& platform_;
  AppIdentity identity_;
  uint64_t next_subscription_ = 1;
  std::vector<std::pair<std::string, uint64_t>> subscriptions_;
  uint64_t page_ = 0;  // which page is there; counts page_gone()
  std::function<void(const std::string&)> subscribed_;
  std::function<void(OrphanedPick)> orphaned_;
};

// A file-name pattern (GtkFileFilter glob) matching `extension` in any letter case:
// "png" -> "*.[pP][nN][gG]", so a filter also lists "HOLIDAY.PNG".
std::string case_insensitive_pattern(std::string_view extension);

// The path the save dialog answers: `chosen` with the first extension of the one filter added
// when its file name has no extension ("cutout" -> "cutout.png"), as a platform save dialog does.
// Unchanged with no filter or several, a filter whose first extension is "*", or a name that has
// an extension already.
std::string with_filter_extension(const std::string& chosen, const std::vector<FileFilter>& filters);

// The JSON of a dialog's answer: null when cancelled, an array when `multiple`, else the one path.
std::string dialog_answer_json(const DialogResult& result, bool multiple);

}  // namespace spotra
