// Text of a Windows console, which holds UTF-16 units: ConsoleTextDecoder and ConsoleByteSource
// read it as UTF-8, ConsoleLineSink writes UTF-8 lines to it as UTF-16 (a console would read UTF-8
// bytes in its own code page, and "\u00e9" would show as two other characters).
//
// ConsoleTextDecoder: turns the UTF-16 units of successive console reads into UTF-8 bytes.
// A Ctrl-Z (U+001A) that ends a read is dropped (it is how a console user ends the input); a high
// surrogate that ends a read is held back and put in front of the next read, so a pair split
// between two reads arrives whole; any other unpaired surrogate makes the read fail.
//
// Thread safety: one decoder belongs to one reader.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/line_reader.h"
#include "mcp/response_writer.h"

namespace spotra::mcp {

class ConsoleTextDecoder {
 public:
  static constexpr char16_t CTRL_Z = 0x1A;

  // The UTF-8 bytes of one read's units (with a surrogate held from the read before), or nothing
  // when they hold an unpaired surrogate. An empty result after a read that ended with Ctrl-Z
  // means the end of input.
  std::optional<std::string> decode(std::u16string_view units);

  // Whether a high surrogate is held back for the next read.
  bool holds_surrogate() const { return held_ != 0; }

 private:
  char16_t held_ = 0;
};

// A ByteSource over console reads: each read of UTF-16 units goes through a ConsoleTextDecoder and
// its UTF-8 bytes are handed out (over several reads when the caller's buffer is smaller).
// `read_units` fills up to `size` units and returns the count, 0 at the end, -1 on failure.
class ConsoleByteSource : public ByteSource {
 public:
  using ReadUnits = std::function<ptrdiff_t(char16_t* units, size_t size)>;
  explicit ConsoleByteSource(ReadUnits read_units) : read_units_(std::move(read_units)) {}
  ptrdiff_t read(char* buffer, size_t size) override;

 private:
  ReadUnits read_units_;
  ConsoleTextDecoder decoder_;
  std::string pending_;
  size_t pending_pos_ = 0;
};

// The UTF-16 units of UTF-8 `text`; a byte sequence that is not valid UTF-8 gives U+FFFD.
std::u16string utf8_to_utf16(std::string_view text);

// A LineSink over console writes: each line goes out as UTF-16 units, in writes of at most
// UNITS_PER_WRITE units that never end between the two halves of a surrogate pair. `write_units`
// writes up to `size` units and returns how many it wrote, or -1 when the console refused them;
// after a refusal (or a write of nothing) the rest of the line is dropped.
class ConsoleLineSink : public LineSink {
 public:
  static constexpr size_t UNITS_PER_WRITE = 8192;
  using WriteUnits = std::function<ptrdiff_t(const char16_t* units, size_t size)>;
  explicit ConsoleLineSink(WriteUnits write_units) : write_units_(std::move(write_units)) {}
  void write_line(std::string_view bytes) override;

 private:
  WriteUnits write_units_;
};

}  // namespace spotra::mcp
