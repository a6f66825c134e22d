/*
 * Converts between a Windows console's UTF-16 units and UTF-8. The decoder carries a trailing high
 * surrogate from one read into the next. The byte source hands decoded reads out in pieces that
 * fit the caller's buffer. The line sink re-encodes each UTF-8 line as UTF-16 writes that are
 * split only between whole characters. Invalid UTF-8 going out is replaced rather than refused,
 * while an unpaired surrogate coming in fails the read.
 */
#include "mcp/console_text.h"
#include "common/utf8_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace spotra::mcp {
namespace {

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::optional<std::string> ConsoleTextDecoder::decode(std::u16string_view units) {
  std::u16string text;
  text.reserve(units.size() + 1);
  // The held surrogate goes first, so a pair split between two reads is joined again.
  if (held_ != 0) text += held_;
  held_ = 0;
  text.append(units);
  // The check is made on this read's own units, so a held surrogate is never taken for the end of
  // the read. When Ctrl-Z is last, nothing is held, and a high surrogate left just before it fails
  // below.
  if (!units.empty() && units.back() == CTRL_Z) {
    text.pop_back();
  } else if (!text.empty() && is_high(text.back())) {
    held_ = text.back();
    text.pop_back();
  }
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    const uint32_t u = text[i];
    if (is_high(u) && i + 1 < text.size() && is_low(text[i + 1])) {
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (is_high(u) || is_low(u)) {
      // Clears a surrogate that may have just been held above, so a failed read carries nothing
      // into the next one.
      held_ = 0;
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

ptrdiff_t ConsoleByteSource::read(char* buffer, size_t size) {
  constexpr size_t UNITS_PER_READ = 4096;
  // Keeps reading while a read decodes to no bytes because it only held back a surrogate.
  while (pending_pos_ == pending_.size()) {
    char16_t units[UNITS_PER_READ];
    const ptrdiff_t n = read_units_(units, UNITS_PER_READ);
    if (n < 0) return -1;
    if (n == 0) return decoder_.holds_surrogate() ? -1 : 0;  // a held high surrogate never got its pair
    auto bytes = decoder_.decode(std::u16string_view(units, static_cast<size_t>(n)));
    if (!bytes) return -1;
    pending_ = std::move(*bytes);
    pending_pos_ = 0;
    // A read that yields nothing (Ctrl-Z typed first) is the end of input; one that only held
    // back a surrogate reads on.
    if (pending_.empty() && !decoder_.holds_surrogate()) return 0;
  }
  // Hands out at most `size` bytes; the rest stays in pending_ for the next call.
  const size_t take = std::min(size, pending_.size() - pending_pos_);
  std::memcpy(buffer, pending_.data() + pending_pos_, take);
  pending_pos_ += take;
  return static_cast<ptrdiff_t>(take);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::string replaced;
  // Invalid bytes are replaced first, so the loop below only meets complete, valid sequences.
  if (!is_valid_utf8(text)) {
    replaced = to_valid_utf8(text);
    text = replaced;
  }
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.length == 0) break;  // cannot happen in valid text
    i += c.length;
    if (c.code_point >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 &
      // 0x3FF = 0x200 gives DE00.
      out += static_cast<char16_t>(0xD800 + ((c.code_point - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c.code_point - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c.code_point);
    }
  }
  return out;
}

void ConsoleLineSink::write_line(std::string_view bytes) {
  const std::u16string units = utf8_to_utf16(bytes);
  size_t pos = 0;
  while (pos < units.size()) {
    size_t take = std::min(units.size() - pos, UNITS_PER_WRITE);
    // When a piece would end on a high surrogate with more units after it, the piece is shortened
    // by one unit. With 8191 letters followed by pairs, the first write is therefore 8191 units.
    if (pos + take < units.size() && is_high(units[pos + take - 1])) --take;
    const ptrdiff_t n = write_units_(units.data() + pos, take);
    if (n <= 0) return;  // the console is gone: the answer is lost
    // After a short write, the next write resumes at the first unit not written. The min keeps a
    // count above what was asked from moving past the piece.
    pos += std::min(static_cast<size_t>(n), take);
  }
}

}  // namespace spotra::mcp
