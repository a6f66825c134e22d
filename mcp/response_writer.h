// The JSON-RPC 2.0 answer writers of the MCP server. Each call writes one whole answer, compact
// JSON followed by one line feed, and has flushed it when it returns. A failed write (the client
// closed its end) is ignored: the answer is lost and nothing is reported.
//
// Thread safety: a sink is used by one thread (the server has one); FdLineSink writes each line
// with as few write() calls as the kernel allows, never interleaving two lines of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace spotra::mcp {

// Where answer lines go. Tests use an in-memory sink.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // Writes `bytes` (one whole line, line feed included) and flushes. Reports nothing.
  virtual void write_line(std::string_view bytes) = 0;
};

// Writes to a file descriptor (the process's standard output), retrying on EINTR and after short
// writes; any other failure drops the rest of the line.
class FdLineSink : public LineSink {
 public:
  explicit FdLineSink(int fd) : fd_(fd) {}
  void write_line(std::string_view bytes) override;

 private:
  int fd_;
};

// Error codes of the protocol faults.
inline constexpr int64_t PARSE_ERROR = -32700;
inline constexpr int64_t METHOD_NOT_FOUND = -32601;
inline constexpr int64_t INVALID_PARAMS = -32602;

// {"id":…,"jsonrpc":"2.0","result":…}
void send_result(LineSink& out, nlohmann::json id, nlohmann::json result);

// {"error":{"code":…,"message":…},"id":…,"jsonrpc":"2.0"}; `id` is null when the request had none.
void send_error(LineSink& out, nlohmann::json id, int64_t code, std::string_view message);

}  // namespace spotra::mcp
