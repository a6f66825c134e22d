#include "desktop/text_trim.h"

#include <cstdint>

namespace spotra {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the UTF-8 sequence of `len` bytes at `s`; 0xFFFFFFFF when it is not one.
uint32_t decode(const unsigned char* s, size_t len) {
  if (len == 1) return s[0] < 0x80 ? s[0] : 0xFFFFFFFF;
  const unsigned char lead = s[0];
  const size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (expected != len) return 0xFFFFFFFF;
  uint32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0xFFFFFFFF;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  return cp < MIN[len] ? 0xFFFFFFFF : cp;  // an overlong form is not a character
}

// Length of the sequence starting at the lead byte `b` (1 for a stray byte).
size_t sequence_length(unsigned char b) { return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1; }

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const size_t len = sequence_length(bytes[begin]);
    if (begin + len > end || !is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
    if (!is_white_space(decode(bytes + start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace spotra
