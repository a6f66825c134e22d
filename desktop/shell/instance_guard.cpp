#include "desktop/shell/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/os_error.h"

namespace spotra {
namespace fs = std::filesystem;
namespace {

constexpr size_t MAX_HANDOVER = 1 << 20;

void put_field(std::string& out, std::string_view field) {
  const uint32_t n = static_cast<uint32_t>(field.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(field);
}

Status errno_status(const std::string& what) { return Status::io_error(what + ": " + os_error_text(errno)); }

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes its sending side, with a limit on time and size.
std::optional<std::string> read_message(int fd, int timeout_ms) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > MAX_HANDOVER) return std::nullopt;
  }
}

// Connects to the running copy and hands `message` over; true once it acknowledged.
bool hand_over(const fs::path& socket_path, const std::string& message, int wait_ms) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
      if (ok) {
        char ack = 0;
        pollfd p{fd, POLLIN, 0};
        ok = ::poll(&p, 1, wait_ms) == 1 && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
      }
      ::close(fd);
      return ok;
    }
    ::close(fd);
    // The running copy may hold the lock but not listen yet: try again for a while.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string encode_handover(const Handover& handover) {
  std::string out;
  put_field(out, handover.working_folder);
  for (const std::string& arg : handover.args) put_field(out, arg);
  return out;
}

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

fs::path instance_runtime_folder(const Environment& env) {
  if (auto dir = env.get("XDG_RUNTIME_DIR"); dir && !dir->empty() && fs::path(*dir).is_absolute()) {
    return fs::path(*dir);
  }
  return fs::path("/tmp") / ("spotra-" + std::to_string(::getuid()));
}

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    std::error_code ec;
    fs::remove(socket_path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::optional<Handover> InstanceGuard::accept_handover() {
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<Handover> out;
  if (auto message = read_message(fd, 1000)) {
    if (auto decoded = decode_handover(*message); decoded.ok()) {
      out = std::move(decoded.value());
      write_all(fd, "1");
    }
  }
  ::close(fd);
  return out;
}

Result<InstanceClaim> InstanceClaim::claim(const fs::path& folder, std::string_view identifier, const Handover& mine,
                                           int wait_ms) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno_status("creating " + folder.string());
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno_status("reading " + folder.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return Status::error(folder.string() + " is not a folder of this user");
  }
  const fs::path lock_path = folder / (std::string(identifier) + ".lock");
  const fs::path socket_path = folder / (std::string(identifier) + ".sock");

  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return errno_status("opening " + lock_path.string());
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(lock_fd);
    if (err != EWOULDBLOCK) {
      errno = err;
      return errno_status("locking " + lock_path.string());
    }
    if (!hand_over(socket_path, encode_handover(mine), wait_ms)) {
      return Status::error("another copy is running but did not take the handover");
    }
    return InstanceClaim{};
  }

  // We are the first copy: a socket left by a copy that died is stale; take its place.
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) {
    ::close(lock_fd);
    return Status::error("socket path too long: " + socket_path.string());
  }
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, 8) != 0) {
    Status s = errno_status("listening on " + socket_path.string());
    if (listen_fd >= 0) ::close(listen_fd);
    ::close(lock_fd);
    return s;
  }
  InstanceClaim claim;
  claim.guard.reset(new InstanceGuard(lock_fd, listen_fd, socket_path));
  return claim;
}

}  // namespace spotra
