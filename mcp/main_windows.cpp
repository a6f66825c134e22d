// spotra-mcp for Windows: the same server as main.cpp, with standard output in binary mode (the C
// runtime would turn every line feed into a carriage return and line feed), standard input read
// through StdinByteSource (console text as UTF-8, pipes as bytes), and answers and log lines written
// through StdStreamLineSink (to a console as UTF-16 text, to pipes as UTF-8 bytes): a models folder
// outside ASCII in the log line shows as it is named. Command-line arguments are ignored. The
// embedded application manifest (spotra-mcp.manifest) opts in to paths longer than 260 characters.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/line_reader.h"
#include "mcp/mcp_loop.h"
#include "mcp/response_writer.h"
#include "mcp/stdin_source_windows.h"
#include "mcp/std_stream_sink_windows.h"
#include "mcp/tool_handler.h"

int main() {
  // Windows has no SIGPIPE: a write to a closed pipe fails with an error the writer handles.
  ::_setmode(_fileno(stdin), _O_BINARY);
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  {
    spotra::mcp::StdinByteSource input;
    spotra::mcp::StdStreamLineSink output(spotra::mcp::StdStream::kOutput);
    spotra::mcp::StdStreamLineSink log(spotra::mcp::StdStream::kError);
    spotra::mcp::ToolHandlerServices services = spotra::mcp::default_tool_handler_services();
    services.log_line = [&log](std::string_view text) { log.write_line(std::string(text) + '\n'); };
    spotra::mcp::run_mcp_loop(spotra::mcp::make_server(std::make_unique<spotra::mcp::ToolHandler>(std::move(services))),
                              input, output);
  }
  // The runtime can crash while it is released after it refused an execution provider: leave
  // without running the exit handlers.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
