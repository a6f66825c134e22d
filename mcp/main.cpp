// spotra-mcp: the Korvane Spotra MCP server. An MCP client starts it and talks JSON-RPC over
// standard input and output, one message per line. Command-line arguments are ignored.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "mcp/line_reader.h"
#include "mcp/mcp_loop.h"
#include "mcp/response_writer.h"
#include "mcp/tool_handler.h"

int main() {
  // A client that closes its end must not kill the server with SIGPIPE: the write fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  {
    spotra::mcp::FdByteSource input(STDIN_FILENO);
    spotra::mcp::FdLineSink output(STDOUT_FILENO);
    spotra::mcp::run_mcp_loop(spotra::mcp::make_server(std::make_unique<spotra::mcp::ToolHandler>(
                                  spotra::mcp::default_tool_handler_services())),
                              input, output);
  }
  // The runtime can hang in its exit handlers after it refused an execution provider: leave
  // without running them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
