// One running copy per user and identifier, kept by a lock file plus a local socket in the user's
// runtime folder (runtime_folder.h). The first copy holds the lock (flock, released by the kernel when the process
// ends) and listens on the socket; a later copy finds the lock taken, hands its working folder and
// arguments over the socket, waits for the acknowledgement and then ends. A later copy that
// cannot hand over (the lock is held by a process that does not answer) does not run a second
// copy: its caller ends it with an error.
//
// Wire form of a handover: for the working folder and then each argument, a 4-byte little-endian
// length followed by that many bytes; the first copy answers one byte "1" once it has taken it.
// Each side gives the whole exchange one deadline, however slowly the other side sends.
//
// Thread safety: an InstanceGuard reads handovers on a thread of its own (start()) and calls its
// callback there; everything else is for the thread that owns it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// How long a later copy may take to send its whole handover; its connection is closed unanswered
// after that.
inline constexpr int HANDOVER_READ_MS = 1000;
// At most this many later copies are read at once; more are turned away unread.
inline constexpr int MAX_HANDOVER_CONNECTIONS = 16;

class InstanceGuard {
 public:
  // Stops the reading thread, closes the socket and releases the lock.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // Starts reading later copies' handovers on a thread of the guard. Each connection is read
  // with one deadline for the whole message (HANDOVER_READ_MS), several at once, so a copy that
  // sends slowly delays no other. For every complete handover the guard acknowledges it and calls
  // `on_handover` on its thread (the callback must not block for long; what it throws is dropped).
  // Call once.
  void start(std::function<void(Handover)> on_handover);

 private:
  friend struct InstanceClaim;
  InstanceGuard(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  void serve(const std::function<void(Handover)>& on_handover);

  int lock_fd_;
  int listen_fd_;
  int wake_fds_[2] = {-1, -1};  // a pipe that ends the reading thread
  std::filesystem::path socket_path_;
  std::thread reader_;
};

// The outcome of claiming the single instance.
struct InstanceClaim {
  enum class Outcome {
    kFirst,        // this copy runs: `guard` holds the lock and listens
    kHandedOver,   // the running copy took this start's arguments: end with status 0
    kNotAnswered,  // the lock is held but nobody took the handover in time: end with an error
  };
  Outcome outcome = Outcome::kFirst;
  std::unique_ptr<InstanceGuard> guard;  // kFirst only
  std::string message;                   // kNotAnswered: what went wrong

  std::filesystem::path folder;  // where the lock and the socket are

  // Claims the single instance of `identifier` in `folder` for this process, or hands `mine` to the
  // running copy within `wait_ms` for the whole exchange (connecting, sending, the answer). Fails
  // only when the folder cannot be used (prepare_guard_folder of runtime_folder.h, or the lock file
  // or the socket cannot be made); then nothing is held and no copy was reached.
  static Result<InstanceClaim> claim(const std::filesystem::path& folder, std::string_view identifier,
                                     const Handover& mine, int wait_ms = 3000);

  // claim() in the first of `folders` that can be used (guard_folder_candidates of
  // runtime_folder.h): a folder that cannot be used is passed over, whatever the outcome in a usable
  // one is final. Fails, naming every folder and why it cannot be used, when none can.
  static Result<InstanceClaim> claim_first_usable(const std::vector<std::filesystem::path>& folders,
                                                  std::string_view identifier, const Handover& mine,
                                                  int wait_ms = 3000);
};

}  // namespace spotra
