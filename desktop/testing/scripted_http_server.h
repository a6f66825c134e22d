// ScriptedHttpServer: a tiny HTTP server on 127.0.0.1 for download tests that need a server to
// misbehave in ways nginx will not (a wrong Content-Range, an endless body, silence after the
// head). It serves one connection at a time: reads a request head, records it, and lets the test's
// handler write whatever bytes it likes; the connection is closed when the handler returns (answers
// should say "Connection: close"). Everything is bounded in time: a handler's sends fail and its
// waits end as soon as the client goes away or the server is destroyed.
//
// Thread safety: the handler runs on the server's own thread; requests() may be called from any.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace spotra::testing {

class ScriptedHttpServer {
 public:
  struct Request {
    std::string path;
    std::string range;     // the Range header's value, empty when absent
    std::string if_range;  // the If-Range header's value, empty when absent
  };

  // One accepted connection, as the handler sees it.
  class Connection {
   public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    // Sends all of `bytes`; false once the client has gone or the server is stopping.
    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        if (stopping_.load()) return false;
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Says nothing until the client closes the connection or the server stops.
    void wait_silently() {
      char buffer[4096];
      while (!stopping_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        if (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) == 0) return;
      }
    }
    // Pauses for `duration` (cut short when the server stops).
    void pause(std::chrono::milliseconds duration) {
      const auto until = std::chrono::steady_clock::now() + duration;
      while (!stopping_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }

   private:
    int fd_;
    const std::atomic<bool>& stopping_;
  };

  using Handler = std::function<void(const Request&, Connection&)>;

  explicit ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpServer() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Request request;
      if (read_request(fd, request)) {
        {
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        Connection connection(fd, stopping_);
        handler_(request, connection);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  // Reads up to the blank line that ends the request head; false when the client goes first.
  bool read_request(int fd, Request& request) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (stopping_.load()) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    const size_t path_at = head.find(' ');
    const size_t path_end = head.find(' ', path_at + 1);
    if (path_at == std::string::npos || path_end == std::string::npos) return false;
    request.path = head.substr(path_at + 1, path_end - path_at - 1);
    request.range = header(head, "\r\nRange: ");
    request.if_range = header(head, "\r\nIf-Range: ");
    return true;
  }

  static std::string header(const std::string& head, const std::string& prefix) {
    const size_t at = head.find(prefix);
    if (at == std::string::npos) return {};
    const size_t from = at + prefix.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace spotra::testing
