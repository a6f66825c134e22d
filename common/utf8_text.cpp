/*
 * Checks, repairs, decodes and encodes UTF-8, and trims Unicode white space. utf8_sequence_length
 * is the one test of well-formedness; every other function builds on it except append_utf8.
 * to_valid_utf8 swaps each broken sequence for one U+FFFD, and trim_white_space decodes characters
 * from both ends of the text.
 */
#include "common/utf8_text.h"

namespace spotra {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Callers keep i below s.size(); each later index is checked against the size before it is read.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // E0 and F0 raise the lowest second byte to shut out overlong forms, ED shuts out surrogates
    // and F4 caps code points at 0x10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Example: 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_length(s, i);
    if (n != 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The bytes skipped are the longest start of a sequence that was still well-formed, so E2 82
    // 'A' becomes one U+FFFD then 'A'. A stray byte such as FF is skipped alone, since want stays
    // 1.
    size_t want = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    if (c >= 0xE0 && c <= 0xEF) want = 3;
    if (c >= 0xF0 && c <= 0xF4) want = 4;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    size_t j = i + 1;
    while (j < s.size() && j < i + want) {
      const unsigned char d = static_cast<unsigned char>(s[j]);
      if (j == i + 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
      ++j;
    }
    i = j;
  }
  return out;
}

Utf8Char decode_utf8(std::string_view s, size_t i) {
  const size_t n = utf8_sequence_length(s, i);
  if (n == 0) return {};
  const auto lead = static_cast<unsigned char>(s[i]);
  // The lead byte keeps 7 - n payload bits: 0x1F, 0x0F or 0x07 for n = 2, 3 or 4.
  uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    const Utf8Char c = decode_utf8(text, begin);
    if (c.length == 0 || !is_white_space(c.code_point)) break;
    begin += c.length;
  }
  while (end > begin) {
    // The last character starts at most three continuation bytes before the end.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // Cutting at end stops the decode from reaching past the character. Requiring its length to
    // equal end - start rejects a lead byte whose sequence does not finish exactly at end.
    const Utf8Char c = decode_utf8(text.substr(0, end), start);
    if (c.length != end - start || !is_white_space(c.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The empty string is blank too.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace spotra
