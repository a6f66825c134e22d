/*
 * Runs a child on POSIX with its standard input, output and error dup'd onto pipes before execve.
 * The parent feeds the input and collects both outputs in a single poll loop. An optional killer
 * thread runs kill_after and then sends SIGKILL. The timeout kills the child once and then keeps
 * polling in one-second steps. The child is reaped with wait4 only after the pipes are closed and
 * the killer has joined, and wait4 also gives its peak resident size.
 */
#include "mcp/testing_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace spotra::mcp::testing {

ProcessOutput run_process(const std::string& program, const std::string& input, const ProcessOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the exec'd program; the dup2 copies on 0, 1 and
  // 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // envp points into env_strings, so both are built before fork and stay alive until execve.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  if (options.close_stdout) {
    ::close(out[0]);
    out[0] = -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (options.no_stdin) {
      ::close(0);
    } else {
      ::dup2(in[0], 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit code 126 marks a failed chdir, and 127 below marks a failed execve.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child is reaped only after the killer is done, so that its id cannot have been reused.
  std::thread killer;
  if (options.kill_after) {
    killer = std::thread([&options, pid] {
      options.kill_after(pid);
      ::kill(pid, SIGKILL);
    });
  }
  ProcessOutput result;
  size_t written = 0;
  int in_fd = in[1];
  // Empty input closes the child's input at once so it sees end of input; otherwise non-blocking
  // writes let the loop keep reading the outputs while the input pipe is full.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out[0];
  int err_fd = err[0];
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int wait_ms = -1;
    if (options.timeout_seconds > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && !result.timed_out) {
        ::kill(pid, SIGKILL);
        result.timed_out = true;
      }
      // After the kill, each poll waits one second, and an empty poll then ends the loop.
      wait_ms = result.timed_out ? 1000 : static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0 && result.timed_out) break;  // a grandchild may hold the pipes open
    if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();  // the child stopped reading
      if (written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      int& fd = i == 1 ? out_fd : err_fd;
      if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          (i == 1 ? result.out : result.err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fd);
          fd = -1;
        }
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  if (killer.joinable()) killer.join();
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  result.peak_rss_kib = usage.ru_maxrss;
  // A death by signal becomes 128 plus its number, e.g. SIGKILL (9) gives 137.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace spotra::mcp::testing
