// run_mcp_loop: the MCP server's message loop. Reads one JSON-RPC message per line, answers
// requests (objects with a non-null "id") through the method table, answers a line that is not
// JSON with -32700 and an unknown method with -32601, ignores everything else, and returns when
// the input ends (also after a failed read or a line that is not UTF-8). Keeps no protocol state:
// no method waits for `initialize`.
//
// Thread safety: runs on the calling thread alone and starts no thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/line_reader.h"
#include "mcp/mcp_server.h"
#include "mcp/response_writer.h"

namespace spotra::mcp {

inline constexpr std::string_view DEFAULT_PROTOCOL_VERSION = "2025-06-18";

// Takes the record over; releases its tools, then its handler, before it returns.
void run_mcp_loop(McpServer server, ByteSource& input, LineSink& output);

}  // namespace spotra::mcp
