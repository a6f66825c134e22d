/*
 * Picks and checks the folders the shell uses at run time: one for the web view, and one holding
 * the guard's socket and lock files. Both prefer XDG_RUNTIME_DIR and fall back to a per-user
 * folder under /tmp, made with mode 0700. The fallback must be a real folder owned by this user
 * and not writable by others. Each refusal is a Status whose text starts with the quoted folder
 * path.
 */
#include "desktop/shell/runtime_folder.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/os_error.h"

namespace spotra {
namespace fs = std::filesystem;
namespace {

Status refused(const fs::path& folder, const std::string& why) {
  return Status::error("\"" + folder.string() + "\" " + why);
}

// Makes `folder` 0700 unless something is there already; only its last component is made.
Status make_folder(const fs::path& folder) {
  // An existing entry counts as success even when it is not a folder; the checks that follow catch
  // that case.
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return Status();
  if (errno == ENOENT) return refused(folder, "cannot be made: its parent folder does not exist");
  return refused(folder, "cannot be made: " + os_error_text(errno));
}

Status check_writable(const fs::path& folder) {
  // access() also says no for an immutable folder, even to the superuser.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return refused(folder, "cannot be written: " + os_error_text(errno));
  return Status();
}

// A folder itself (not a link), this user's, writable by this user alone.
Status check_own_folder(const fs::path& folder) {
  struct stat st;
  // lstat, so a link is reported as a link instead of being followed.
  if (::lstat(folder.c_str(), &st) != 0) return refused(folder, "cannot be read: " + os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return refused(folder, "is a link");
  if (!S_ISDIR(st.st_mode)) return refused(folder, "is not a folder");
  if (st.st_uid != ::getuid()) return refused(folder, "belongs to another user");
  // Only the owner's write bit may be set: 0755 passes, 0775 and 0757 fail.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused(folder, "can be written by other users");
  return check_writable(folder);
}

// Whether `folder` is /var/tmp or lies in it, by its path or by where its links lead. The web view's
// sandbox lays a /var/tmp of its own over the real one, and the bus proxy's start fails (ending the
// program) when its folder is there.
bool in_var_tmp(const fs::path& folder) {
  // A path counts as inside when its relative form is non-empty and does not start with "..".
  // /var/tmp itself gives "." and counts, while /var/tmpx gives "../tmpx" and does not.
  const auto inside = [](const fs::path& path, const fs::path& base) {
    const fs::path relative = path.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
  };
  std::error_code ec;
  // canonical gives an empty path when it fails, for example on a missing folder. The
  // link-resolved check is then skipped, and only the lexical one applies.
  const fs::path real = fs::canonical(folder, ec);
  const fs::path real_var_tmp = fs::canonical("/var/tmp", ec);
  return inside(folder.lexically_normal(), "/var/tmp") ||
         (!real.empty() && !real_var_tmp.empty() && inside(real, real_var_tmp));
}

}  // namespace

fs::path private_runtime_folder() { return fs::path("/tmp") / ("spotra-" + std::to_string(::getuid())); }

fs::path guard_socket_path(const fs::path& folder, std::string_view identifier) {
  return folder / (std::string(identifier) + ".sock");
}

fs::path guard_lock_path(const fs::path& folder, std::string_view identifier) {
  return folder / (std::string(identifier) + ".lock");
}

Status check_web_runtime_folder(const fs::path& folder) {
  if (folder.empty() || !folder.is_absolute()) return refused(folder, "is not an absolute path");
  struct stat st;
  // stat follows links here, so a link to a suitable folder is accepted, unlike in
  // check_own_folder.
  if (::stat(folder.c_str(), &st) != 0) {
    return refused(folder, errno == ENOENT ? "does not exist" : "cannot be read: " + os_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) return refused(folder, "is not a folder");
  if (st.st_uid != ::getuid()) return refused(folder, "belongs to another user");
  if (in_var_tmp(folder)) return refused(folder, "lies in /var/tmp, which the web view's sandbox replaces");
  return check_writable(folder);
}

Status prepare_guard_folder(const fs::path& folder, std::string_view identifier) {
  if (folder.empty() || !folder.is_absolute()) return refused(folder, "is not an absolute path");
  if (Status made = make_folder(folder); !made.ok()) return made;
  if (Status own = check_own_folder(folder); !own.ok()) return own;
  const fs::path socket_path = guard_socket_path(folder, identifier);
  for (const fs::path& path : {socket_path, guard_lock_path(folder, identifier)}) {
    struct stat st;
    // Only a folder at either name is refused; a leftover file or socket there passes.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return refused(folder, "holds a folder at " + path.filename().string());
    }
  }
  // sun_path must also hold the terminating NUL, so a path exactly its size is refused.
  if (socket_path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return refused(folder, "is too long a path for a socket");
  }
  return Status();
}

Result<WebRuntimeFolder> choose_web_runtime_folder(const Environment& env) {
  const std::optional<std::string> given = env.get("XDG_RUNTIME_DIR");
  // When the variable is unset the reason stays empty; when it is set but empty, that fact becomes
  // the reason.
  Status usable = Status::error(given ? "XDG_RUNTIME_DIR is empty" : "");
  if (given && !given->empty()) {
    const fs::path folder(*given);
    // A relative path is not made; check_web_runtime_folder then refuses it as not absolute.
    usable = folder.is_absolute() ? make_folder(folder) : Status();
    if (usable.ok()) usable = check_web_runtime_folder(folder);
    // Returned default-constructed when XDG_RUNTIME_DIR passes; the fallback below carries the
    // private folder and the reason XDG_RUNTIME_DIR was passed over.
    if (usable.ok()) return WebRuntimeFolder{};
    usable = Status::error("XDG_RUNTIME_DIR " + usable.message());
  }
  const fs::path own = private_runtime_folder();
  Status own_usable = make_folder(own);
  if (own_usable.ok()) own_usable = check_own_folder(own);
  // Both reasons are joined, so the error tells why each choice failed.
  if (!own_usable.ok()) return Status::error(usable.message() + ", and " + own_usable.message());
  return WebRuntimeFolder{own, usable.message()};
}

std::vector<fs::path> guard_folder_candidates(const Environment& env) {
  std::vector<fs::path> folders;
  // A relative XDG_RUNTIME_DIR is left out of the candidates rather than refused.
  if (auto dir = env.get("XDG_RUNTIME_DIR"); dir && !dir->empty() && fs::path(*dir).is_absolute()) {
    folders.emplace_back(*dir);
  }
  const fs::path own = private_runtime_folder();
  const auto normal = [](const fs::path& p) {
    // Trailing slashes are stripped, so for uid 1000, XDG_RUNTIME_DIR=/tmp/spotra-1000/ equals the
    // private folder and is listed only once.
    std::string text = p.lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  if (folders.empty() || normal(folders.front()) != normal(own)) folders.push_back(own);
  return folders;
}

}  // namespace spotra
