// StdStreamLineSink: the MCP server's standard output or standard error on Windows. When the
// stream is a console, each line is written as UTF-16 text (WriteConsoleW, through
// ConsoleLineSink), so that the console shows its characters whatever its code page; a pipe or a
// file gets the UTF-8 bytes unchanged. The handle is looked up afresh for every line and never
// closed; with no such stream at all the line is lost, as with a closed pipe.
//
// Thread safety: one sink belongs to one thread (the loop's for the answers).
#pragma once

#include "mcp/console_text.h"
#include "mcp/response_writer.h"

namespace spotra::mcp {

enum class StdStream { kOutput, kError };

class StdStreamLineSink : public LineSink {
 public:
  explicit StdStreamLineSink(StdStream stream);
  void write_line(std::string_view bytes) override;

 private:
  StdStream stream_;
  ConsoleLineSink console_;
  FdLineSink bytes_;
};

}  // namespace spotra::mcp
