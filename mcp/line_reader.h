// LineReader: cuts the MCP server's input into lines. A line ends at a line feed (one carriage
// return before it is removed too); blank lines (only Unicode White_Space) are skipped; the end
// of input, a failed read and a line that is not valid UTF-8 all end the input. Lines have no
// length limit and are always delivered whole.
//
// Thread safety: one reader belongs to one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace spotra::mcp {

// Where the bytes come from. Tests use an in-memory source.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `size` bytes into `buffer`. Returns the count (0 at the end of input), or -1 when
  // the read failed.
  virtual ptrdiff_t read(char* buffer, size_t size) = 0;
};

// Reads a file descriptor (the process's standard input): retries on EINTR; a closed or missing
// descriptor counts as the end of input.
class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd) : fd_(fd) {}
  ptrdiff_t read(char* buffer, size_t size) override;

 private:
  int fd_;
};

class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line that is not blank, without its line end, or nothing at the end of the input.
  // Blocks until a whole line (or the end) is there. After the first end, do not call again.
  std::optional<std::string> next_line();

 private:
  ByteSource& source_;
  std::string pending_;  // bytes read but not yet handed out
  size_t pending_pos_ = 0;
};

}  // namespace spotra::mcp
