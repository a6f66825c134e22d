// Runs a program with given standard input bytes and environment and collects its standard output,
// standard error and exit status. For tests that drive spotra-mcp over real pipes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace spotra::mcp::testing {

struct ProcessOutput {
  std::string out;
  std::string err;
  int exit_status = -1;    // the exit code, or 128 + the signal number
  long peak_rss_kib = 0;   // the most resident memory the child had, in KiB
  bool timed_out = false;  // the child was killed after ProcessOptions::timeout_seconds
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  bool close_stdout = false;               // start the child with the reading end of stdout closed
  bool no_stdin = false;                   // start the child with no standard input at all
  std::optional<std::string> cwd;
  std::vector<std::string> args;  // command-line arguments after the program's name
  int timeout_seconds = 0;        // > 0: kill the child once it has run this long
  // When set: called on a thread of its own with the child's process id as soon as the child is
  // started; when it returns, the child is killed at once (SIGKILL; TerminateProcess on Windows)
  // unless it has ended. It must return once the child has ended.
  std::function<void(long pid)> kill_after;
};

// Starts `program`, writes `input` to its standard input and closes it, and waits for it to end.
ProcessOutput run_process(const std::string& program, const std::string& input, const ProcessOptions& options = {});

}  // namespace spotra::mcp::testing
