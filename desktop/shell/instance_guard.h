// One running copy per user and identifier where no D-Bus session bus exists: a lock file plus a
// local socket in the user's runtime folder. The first copy holds the lock (flock, released by the
// kernel when the process ends) and listens on the socket; a later copy finds the lock taken,
// hands its working folder and arguments over the socket, waits for the acknowledgement and
// then ends.
//
// Wire form of a handover: for the working folder and then each argument, a 4-byte little-endian
// length followed by that many bytes; the first copy answers one byte "1" once it has taken it.
//
// Thread safety: an InstanceGuard is used from one thread (the primary's main loop).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/folders.h"
#include "common/result.h"

namespace spotra {

struct Handover {
  std::string working_folder;
  std::vector<std::string> args;
  bool operator==(const Handover&) const = default;
};

std::string encode_handover(const Handover& handover);
// InvalidArgument for a truncated message or one with bytes left over.
Result<Handover> decode_handover(std::string_view bytes);

// The folder for the lock and the socket: XDG_RUNTIME_DIR when set and absolute, else
// "/tmp/spotra-<uid>" (created 0700 by claim_instance, refused unless owned by the user).
std::filesystem::path instance_runtime_folder(const Environment& env);

class InstanceGuard {
 public:
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // The listening socket, for the main loop to watch for a later copy's connection.
  int listen_fd() const { return listen_fd_; }

  // Takes one waiting handover (accepts, reads with a 1 s limit, acknowledges). Nothing when no
  // copy is waiting or its message is broken.
  std::optional<Handover> accept_handover();

 private:
  friend struct InstanceClaim;
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path)
      : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

// The outcome of claiming: the guard of the first copy, or nothing after a successful handover to
// the running copy.
struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // null: handed over, this copy ends with status 0

  // Claims the single instance of `identifier` in `folder` for this process, or hands `mine` to the
  // running copy. Fails when the folder cannot be used or the running copy does not take the
  // handover within `wait_ms`.
  static Result<InstanceClaim> claim(const std::filesystem::path& folder, std::string_view identifier,
                                     const Handover& mine, int wait_ms = 3000);
};

}  // namespace spotra
