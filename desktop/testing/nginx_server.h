// A real nginx on 127.0.0.1 for download tests: started from a configuration in a temporary
// folder on a free port, serving the files a test puts under www(), with the test's own extra
// configuration lines inside its server block ("@PORT@" and "@TLS_PORT@" in them stand for the
// ports). With use_tls() it also listens with TLS (and HTTP/2) on a second port. Every request is
// logged as `<uri> "<Range header>" <status>` (access_lines()). The server is stopped when the
// object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir.h"

namespace spotra::testing {

inline constexpr char NGINX_PROGRAM[] = "/usr/sbin/nginx";

class NginxServer {
 public:
  explicit NginxServer(std::string server_lines = "") : server_lines_(std::move(server_lines)) {
    std::filesystem::create_directories(www());
    std::filesystem::create_directories(dir_ / "temp");
  }
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The folder served at "/".
  std::filesystem::path www() const { return dir_ / "www"; }

  // Before start(): also serve https on tls_port() with this certificate and key (PEM files).
  void use_tls(std::filesystem::path certificate, std::filesystem::path key) {
    certificate_ = std::move(certificate);
    key_ = std::move(key);
  }

  // Starts the server; false (with the reason in error()) when it does not come up.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      tls_port_ = certificate_.empty() ? 0 : free_port();
      if (port_ == 0 || (!certificate_.empty() && (tls_port_ == 0 || tls_port_ == port_))) continue;
      write_config();
      const std::string prefix = (dir_ / "").string();
      const std::string conf = (dir_ / "nginx.conf").string();
      const std::string errors = (dir_ / "error.log").string();
      const char* argv[] = {NGINX_PROGRAM, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", errors.c_str(), nullptr};
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test binary that crashed
        ::execv(NGINX_PROGRAM, const_cast<char**>(argv));
        ::_exit(127);
      }
      if (pid_ < 0) {
        error_ = "cannot start nginx";
        return false;
      }
      if (wait_until_listening()) return true;
      stop();
    }
    std::ifstream log(dir_ / "error.log");
    error_ = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string https_url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_port_) + path;
  }
  const std::string& error() const { return error_; }

  // The access log's lines; waits up to 2 s for at least `at_least` of them (nginx logs a request
  // after its answer is sent).
  std::vector<std::string> access_lines(size_t at_least = 0) const {
    std::vector<std::string> lines;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      lines.clear();
      std::ifstream in(dir_ / "access.log");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < until);
    return lines;
  }

  // A port that nothing listens on (bound and released at once).
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

 private:
  void write_config() const {
    const std::string d = dir_.path().string();
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  log_format ranges '$request_uri \"$http_range\" $status';\n"
         << "  access_log " << d << "/access.log ranges;\n"
         << "  client_body_temp_path " << d << "/temp/body;\n"
         << "  proxy_temp_path " << d << "/temp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/temp/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n";
    if (!certificate_.empty()) {
      conf << "    listen 127.0.0.1:" << tls_port_ << " ssl http2;\n"
           << "    ssl_certificate " << certificate_.string() << ";\n"
           << "    ssl_certificate_key " << key_.string() << ";\n";
    }
    std::string lines = server_lines_;
    for (const auto& [name, value] :
         {std::pair{std::string("@PORT@"), port_}, std::pair{std::string("@TLS_PORT@"), tls_port_}}) {
      for (size_t at = lines.find(name); at != std::string::npos; at = lines.find(name, at)) {
        lines.replace(at, name.size(), std::to_string(value));
      }
    }
    conf << "    root " << d << "/www;\n"
         << lines << "\n"
         << "  }\n"
         << "}\n";
  }

  bool wait_until_listening() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it exited: the port was taken
        pid_ = -1;
        return false;
      }
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(port_));
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir_;
  std::string server_lines_;
  std::filesystem::path certificate_, key_;
  int port_ = 0;
  int tls_port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace spotra::testing
