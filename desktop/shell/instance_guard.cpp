/*
 * Keeps one copy of the program per folder and identifier. The first copy holds an exclusive flock
 * on a lock file and listens on a Unix socket beside it; a later copy fails to lock, connects,
 * sends its working folder and arguments as length-prefixed fields, shuts its writing side and
 * waits for a single '1' byte. The guard's reader thread, begun by start, polls a wake pipe, the
 * listener and every open connection, and passes each completed, decodable message to the
 * callback. The destructor wakes and joins that thread before closing anything.
 */
#include "desktop/shell/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/os_error.h"
#include "common/write_all.h"
#include "desktop/shell/runtime_folder.h"

namespace spotra {
namespace fs = std::filesystem;
namespace {

// Bytes one connection may send; a longer message is dropped unanswered.
constexpr size_t MAX_HANDOVER = 1 << 20;

// A four-byte little-endian length, then the bytes: "ab" becomes 02 00 00 00 'a' 'b'.
void put_field(std::string& out, std::string_view field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(field);
}

// Reads errno when called, so it must come before anything that can change errno.
Status errno_status(const std::string& what) { return Status::io_error(what + ": " + os_error_text(errno)); }

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll: 0 once the deadline passed, at most 60000, so the count fits an int.
int ms_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Sends all of `bytes` on a non-blocking socket by `deadline`.
bool send_all_by(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a full buffer waits for
    // POLLOUT while time is left, and a zero send or any other error fails.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int left = ms_until(deadline);
      if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Connects to the running copy and hands `message` over, all of it by one deadline; ok once the
// running copy acknowledged, else what went wrong.
Status hand_over(const fs::path& socket_path, const std::string& message, int wait_ms) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return Status::error("socket path too long: " + socket_path.string());
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  const std::string waited = "within " + std::to_string(wait_ms) + " ms";
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno_status("creating a socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Shutting the writing side gives the reader end of stream, which is how serve knows the
      // message is complete.
      bool ok = send_all_by(fd, message, deadline) && ::shutdown(fd, SHUT_WR) == 0;
      char ack = 0;
      // An EINTR poll retries with the time left; only exactly one byte '1' succeeds, so a
      // timeout, an error or a peer closing without answering fails.
      while (ok) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        ok = ready == 1 && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
        break;
      }
      ::close(fd);
      if (ok) return Status();
      return Status::error("the running copy did not take the handover " + waited);
    }
    const int err = errno;
    ::close(fd);
    // The running copy may hold the lock but not listen yet, or have a full queue: try again for
    // a while.
    if (Clock::now() >= deadline) {
      // ENOENT (no socket file) and ECONNREFUSED (nobody accepting) both mean no listener.
      return Status::error(err == ENOENT || err == ECONNREFUSED
                               ? "the lock is held, but no running copy listens " + waited
                               : "could not reach the running copy " + waited + ": " + os_error_text(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// The working folder is always the first field, then the arguments in order; decode_handover
// reverses this.
std::string encode_handover(const Handover& handover) {
  std::string out;
  put_field(out, handover.working_folder);
  for (const std::string& arg : handover.args) put_field(out, arg);
  return out;
}

// Fields are read until the bytes end: fewer than four bytes left, or a length beyond what
// remains, is truncated, and no field at all is empty. The six bytes 02 00 00 00 '/' 'w' decode to
// working folder "/w" with no arguments.
Result<Handover> decode_handover(std::string_view bytes) {
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    if (bytes.size() < 4) return Status::invalid_argument("truncated handover");
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    bytes.remove_prefix(4);
    if (n > bytes.size()) return Status::invalid_argument("truncated handover");
    fields.emplace_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (fields.empty()) return Status::invalid_argument("empty handover");
  Handover h;
  h.working_folder = std::move(fields.front());
  h.args.assign(std::make_move_iterator(fields.begin() + 1), std::make_move_iterator(fields.end()));
  return h;
}

InstanceGuard::InstanceGuard(int lock_fd, int listen_fd, fs::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

InstanceGuard::~InstanceGuard() {
  // One byte on the wake pipe ends the reader's poll; the thread is joined before the descriptors
  // it uses are closed.
  if (reader_.joinable()) {
    const char stop = 1;
    (void)write_all(wake_fds_[1], &stop, 1);
    reader_.join();
  }
  for (int fd : wake_fds_) {
    if (fd >= 0) ::close(fd);
  }
  // Only the listening copy removes the socket file; the lock file is closed last, releasing the
  // flock.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    fs::remove(socket_path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceGuard::start(std::function<void(Handover)> on_handover) {
  // Starts at most one reader; if the pipe cannot be made, no thread runs and nothing is served.
  if (reader_.joinable() || ::pipe2(wake_fds_, O_CLOEXEC) != 0) return;
  reader_ = std::thread([this, on_handover = std::move(on_handover)] {
    try {
      serve(on_handover);
    } catch (...) {
      // Out of memory while reading: later copies then find nobody answering and say so.
    }
  });
}

// Loops until the wake pipe is readable or poll fails with anything but EINTR. Each round rebuilds
// the poll set: slot 0 the wake pipe, slot 1 the listener, slot 2+i entry i of open.
void InstanceGuard::serve(const std::function<void(Handover)>& on_handover) {
  struct Connection {
    int fd;
    std::string bytes;
    Clock::time_point deadline;
  };
  std::vector<Connection> open;
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({pollfd{wake_fds_[0], POLLIN, 0}, pollfd{listen_fd_, POLLIN, 0}});
    // With no connection open poll waits without limit; otherwise it wakes at the nearest deadline
    // so expired connections get closed.
    int timeout = -1;
    for (const Connection& c : open) {
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      const int left = ms_until(c.deadline);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && fds[0].revents != 0) break;

    // Read what each connection has; a finished one is answered, an expired or broken one closed.
    std::vector<Connection> still_open;
    for (size_t i = 0; i < open.size(); ++i) {
      Connection& c = open[i];
      bool done = false;
      bool finished = false;
      // Reads until the socket would block; a timed-out round (ready 0) reads nothing and only
      // checks deadlines.
      while (ready > 0 && fds[2 + i].revents != 0) {
        char buffer[4096];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        // Zero is the sender's shutdown, so the message is complete; an error closes the
        // connection unanswered.
        if (n <= 0) {
          done = true;
          finished = n == 0;
          break;
        }
        c.bytes.append(buffer, static_cast<size_t>(n));
        if (c.bytes.size() > MAX_HANDOVER) {
          done = true;
          break;
        }
      }
      if (finished) {
        // An undecodable message gets no '1' and its sender reports failure. The answer goes out
        // before on_handover runs, and an exception from it is dropped so serving goes on.
        if (Result<Handover> handover = decode_handover(c.bytes); handover.ok()) {
          send_all_by(c.fd, "1", Clock::now() + std::chrono::milliseconds(100));
          try {
            on_handover(std::move(handover.value()));
          } catch (...) {
          }
        }
      }
      if (!done && Clock::now() >= c.deadline) done = true;
      if (done) {
        ::close(c.fd);
      } else {
        still_open.push_back(std::move(c));
      }
    }
    open = std::move(still_open);

    if (ready > 0 && fds[1].revents != 0) {
      // Accepts until the listener would block; new connections are polled from the next round,
      // each with HANDOVER_READ_MS to finish.
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) break;
        // Past the limit a connection is closed at once, so its sender gets no answer.
        if (open.size() >= static_cast<size_t>(MAX_HANDOVER_CONNECTIONS)) {
          ::close(fd);
          continue;
        }
        open.push_back(Connection{fd, {}, Clock::now() + std::chrono::milliseconds(HANDOVER_READ_MS)});
      }
    }
  }
  for (const Connection& c : open) ::close(c.fd);
}

// Gives an error, a claim with a guard when this process took the lock, or, when another holds it,
// a claim without one whose outcome says whether the handover was acknowledged. A failed handover
// is still an ok Result, with its text in message.
Result<InstanceClaim> InstanceClaim::claim(const fs::path& folder, std::string_view identifier, const Handover& mine,
                                           int wait_ms) {
  if (Status usable = prepare_guard_folder(folder, identifier); !usable.ok()) return usable;
  const fs::path lock_path = guard_lock_path(folder, identifier);
  const fs::path socket_path = guard_socket_path(folder, identifier);

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return errno_status("opening " + lock_path.string());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      // Restored because close may have changed errno, which errno_status reads.
      errno = err;
      return errno_status("locking " + lock_path.string());
    }
    InstanceClaim claim;
    claim.folder = folder;
    if (Status handed = hand_over(socket_path, encode_handover(mine), wait_ms); !handed.ok()) {
      claim.outcome = InstanceClaim::Outcome::kNotAnswered;
      claim.message = handed.message();
    } else {
      claim.outcome = InstanceClaim::Outcome::kHandedOver;
    }
    return claim;
  }

  // We are the first copy: a socket left by a copy that died is stale; take its place.
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    ::close(lock_fd);
    return Status::error("socket path too long: " + socket_path.string());
  }
  ::unlink(socket_path.c_str());
  // The stale socket file was unlinked first because bind fails on an existing path; non-blocking,
  // so serve's accept loop stops at EAGAIN.
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    // Made before the closes, so it reports the errno of the call that failed.
    Status s = errno_status("listening on " + socket_path.string());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return s;
  }
  InstanceClaim claim;
  claim.folder = folder;
  // The guard owns both descriptors from here and serves nothing until start is called.
  claim.guard.reset(new InstanceGuard(lock_fd, listen_fd, socket_path));
  return claim;
}

// Tries the folders in order and returns the first ok claim, a handover included; otherwise every
// folder's error joined by "; ", or a fixed message when there was no folder.
Result<InstanceClaim> InstanceClaim::claim_first_usable(const std::vector<fs::path>& folders,
                                                        std::string_view identifier, const Handover& mine,
                                                        int wait_ms) {
  std::string reasons;
  for (const fs::path& folder : folders) {
    Result<InstanceClaim> claimed = claim(folder, identifier, mine, wait_ms);
    if (claimed.ok()) return claimed;
    reasons += (reasons.empty() ? "" : "; ") + claimed.message();
  }
  return Status::error(reasons.empty() ? "no folder to keep the lock in" : reasons);
}

}  // namespace spotra
