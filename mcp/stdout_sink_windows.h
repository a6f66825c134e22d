// StdoutLineSink: the MCP server's standard output on Windows. When it is a console, each answer
// line is written as UTF-16 text (WriteConsoleW, through ConsoleLineSink), so that the console
// shows its characters whatever its code page; a pipe or a file gets the UTF-8 bytes unchanged.
// The handle is looked up afresh for every line and never closed; with no standard output at
// all the line is lost, as with a closed pipe.
//
// Thread safety: one sink belongs to the loop's thread.
#pragma once

#include "mcp/console_text.h"
#include "mcp/response_writer.h"

namespace spotra::mcp {

class StdoutLineSink : public LineSink {
 public:
  StdoutLineSink();
  void write_line(std::string_view bytes) override;

 private:
  ConsoleLineSink console_;
  FdLineSink bytes_;
};

}  // namespace spotra::mcp
