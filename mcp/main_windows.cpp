// spotra-mcp for Windows: the same server as main.cpp, with standard output in binary mode (the C
// runtime would turn every line feed into a carriage return and line feed), standard input read
// through StdinByteSource (console text as UTF-8, pipes as bytes) and answers written through
// StdoutLineSink (to a console as UTF-16 text, to pipes as UTF-8 bytes). Command-line arguments are
// ignored. The embedded application manifest (spotra-mcp.manifest) opts in to paths longer than
// 260 characters.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "mcp/line_reader.h"
#include "mcp/mcp_loop.h"
#include "mcp/response_writer.h"
#include "mcp/stdin_source_windows.h"
#include "mcp/stdout_sink_windows.h"
#include "mcp/tool_handler.h"

int main() {
  // Windows has no SIGPIPE: a write to a closed pipe fails with an error the writer handles.
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  {
    spotra::mcp::StdinByteSource input;
    spotra::mcp::StdoutLineSink output;
    spotra::mcp::run_mcp_loop(spotra::mcp::make_server(std::make_unique<spotra::mcp::ToolHandler>(
                                  spotra::mcp::default_tool_handler_services())),
                              input, output);
  }
  // The runtime can crash while it is released after it refused an execution provider: leave
  // without running the exit handlers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
