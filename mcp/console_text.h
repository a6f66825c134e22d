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

}  // namespace spotra::mcp
