// The per-user runtime folder: where the single-instance guard keeps its lock file and socket, and
// where the web view's helper processes (the sandbox launcher, the bus proxy) put their sockets.
//
// The user's XDG_RUNTIME_DIR serves when it names a folder of this user that the user can write.
// When it cannot serve, or is unset, the program uses a private folder of its own,
// "/tmp/spotra-<uid>", made 0700 and refused unless it is this user's own folder.
// The web view's helpers end the whole program when their folder is unusable, so the program gives
// them the private folder before anything else starts; the guard never runs without a folder (its
// caller ends the start instead).
//
// Thread safety: the functions read (and, where said, create) folders; they keep no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/environment.h"
#include "common/result.h"

namespace spotra {

// "/tmp/spotra-<uid>".
std::filesystem::path private_runtime_folder();

// Whether `folder` serves the web view's helpers: an absolute path naming (links followed) an
// existing folder owned by this user that this user can write and enter, neither /var/tmp nor in it
// (by path or links: the helpers' sandbox lays its own /var/tmp over it). Ok, or an error whose
// message says why not ("is not an absolute path", "does not exist", "is not a folder", ...).
Status check_web_runtime_folder(const std::filesystem::path& folder);

// Makes `folder` (0700) when it is missing and its parent exists, and checks that it can keep the
// guard's lock file and socket for `identifier`: a folder itself (not a link), owned by this user,
// writable by nobody else, writable and enterable by this user, with nothing at the socket path
// that the guard cannot replace (a folder). Ok, or an error saying why not.
Status prepare_guard_folder(const std::filesystem::path& folder, std::string_view identifier);

// The socket and lock file of `identifier` in `folder`.
std::filesystem::path guard_socket_path(const std::filesystem::path& folder, std::string_view identifier);
std::filesystem::path guard_lock_path(const std::filesystem::path& folder, std::string_view identifier);

// What XDG_RUNTIME_DIR the program runs with.
struct WebRuntimeFolder {
  // Set when the variable must be replaced: the private folder, made and checked.
  std::optional<std::filesystem::path> replacement;
  // Why the given value cannot serve (with the value), when it is replaced; empty when the
  // variable is unset.
  std::string reason;
};

// Nothing to replace when XDG_RUNTIME_DIR serves; else the private folder, made and checked, with
// the reason. An unset variable gets the private folder too (GLib would hand the web view the cache
// folder instead, where the bus proxy's sandbox fails when it lies below /var/tmp). Fails (with
// both reasons) when the private folder cannot serve.
Result<WebRuntimeFolder> choose_web_runtime_folder(const Environment& env);

// The folders the guard tries, in order: XDG_RUNTIME_DIR when set to an absolute path, then the
// private folder (once, when both are the same).
std::vector<std::filesystem::path> guard_folder_candidates(const Environment& env);

}  // namespace spotra
