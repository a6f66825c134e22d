// StdinByteSource: the MCP server's standard input on Windows. An interactive console is read as
// UTF-16 text (ReadConsoleW, woken by Ctrl-Z) and handed on as UTF-8 through ConsoleByteSource;
// a pipe or a file is read as bytes. The handle is looked up afresh at every read and never
// closed; a missing handle, a closed pipe and an invalid handle all count as the end of input.
//
// Thread safety: one source belongs to the loop's thread.
#pragma once

#include "mcp/console_text.h"
#include "mcp/line_reader.h"

namespace spotra::mcp {

class StdinByteSource : public ByteSource {
 public:
  StdinByteSource();
  ptrdiff_t read(char* buffer, size_t size) override;

 private:
  ConsoleByteSource console_;
};

}  // namespace spotra::mcp
