/*
 * Checks and repairs UTF-8 text. utf8_sequence_length measures one sequence at an offset and
 * tightens the allowed range of its second byte. is_valid_utf8 walks the text sequence by
 * sequence. to_valid_utf8 copies every valid sequence and turns each broken one into a single
 * U+FFFD.
 */
#include "common/path_util.h"

namespace spotra {

namespace fs = std::filesystem;

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and are invalid: they are
  // continuation bytes, overlong two-byte forms or beyond U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // The narrowed second-byte ranges reject overlong forms after 0xE0 and 0xF0, surrogates after
    // 0xED, and code points above U+10FFFF after 0xF4.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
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
    // Replace the longest prefix of a possible sequence (at least one byte) with one U+FFFD,
    // as the WHATWG decoder does.
    out.append("\xEF\xBF\xBD");
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t want = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) want = 2;
    if (c >= 0xE0 && c <= 0xEF) want = 3;
    if (c >= 0xF0 && c <= 0xF4) want = 4;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    // Example: "\xE2\x82" at the end of the text gives one U+FFFD for both bytes, while "\xE0\x80"
    // gives two, because 0x80 is below E0's lower bound 0xA0.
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

}  // namespace spotra
