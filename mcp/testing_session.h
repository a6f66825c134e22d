// A program kept running over pipes for a conversation: one request line in, its answer line out,
// with the child's memory figures read from /proc between requests. For tests of spotra-mcp that
// act on the running server between its calls (Linux only).
//
// Thread safety: one thread at a time.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace spotra::mcp::testing {

class ServerSession {
 public:
  // Starts `program` with `env` as its whole environment; its standard error is dropped.
  ServerSession(const std::string& program, const std::map<std::string, std::string>& env);
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;
  // Closes the child's input and waits for it to end (killing it if it does not within a minute).
  ~ServerSession();

  // Sends `line` and a line feed, and returns the next output line without its line feed; empty
  // when the child ended or gave no whole line within `timeout_seconds`.
  std::string call(const std::string& line, int timeout_seconds = 120);

  pid_t pid() const { return pid_; }
  // A field of /proc/PID/status that is given in kB ("VmPeak", "VmSize", "VmRSS"), or -1.
  long status_kib(const std::string& field) const;

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;  // output read past the last answer line
};

}  // namespace spotra::mcp::testing
