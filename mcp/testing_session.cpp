/*
 * Starts a child with its input and output on pipes and its standard error on /dev/null, then
 * exchanges lines with it. call writes one request and reads until a line feed appears. Any bytes
 * past that line feed stay in pending_ for the next call. The destructor closes both pipe ends,
 * polls for the child's exit in 100 ms steps, and kills it if it has not ended.
 */
#include "mcp/testing_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "common/write_all.h"

namespace spotra::mcp::testing {

ServerSession::ServerSession(const std::string& program, const std::map<std::string, std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

ServerSession::~ServerSession() {
  if (to_ >= 0) ::close(to_);
  if (from_ >= 0) ::close(from_);
  if (pid_ <= 0) return;
  int status = 0;
  // 600 tries of 100 ms make the one-minute wait.
  for (int i = 0; i < 600; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(100 * 1000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::string ServerSession::call(const std::string& line, int timeout_seconds) {
  if (!write_all(to_, line + "\n").ok()) return "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    // An answer already buffered by an earlier read is returned without touching the pipe, e.g.
    // two lines read at once serve two calls.
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string answer = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      return answer;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd fd{from_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout, a poll failure, end of file and a read error all give an empty answer, so an
    // empty string cannot tell them apart.
    if (ready <= 0) return "";
    char buf[65536];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    pending_.append(buf, static_cast<size_t>(n));
  }
}

long ServerSession::status_kib(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string l; std::getline(status, l);) {
    // rfind at position 0 tests for the prefix with its colon; stol skips the spaces after it and
    // stops at the unit, e.g. "VmRSS:   1234 kB" gives 1234.
    if (l.rfind(field + ":", 0) == 0) return std::stol(l.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace spotra::mcp::testing
