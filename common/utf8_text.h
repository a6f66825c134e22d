// UTF-8 text helpers shared by both programs: validity, replacement of invalid sequences, decoding
// one character, and the Unicode White_Space property (blank texts and trimming).
//
// White_Space characters: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace spotra {

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD (the longest prefix of a possible
// sequence, at least one byte, becomes one U+FFFD, as the WHATWG decoder does).
std::string to_valid_utf8(std::string_view s);

// One character decoded from UTF-8: its code point and the bytes it took; length 0 when the bytes
// are not a valid sequence.
struct Utf8Char {
  uint32_t code_point = 0;
  size_t length = 0;
};
// The character starting at s[i]. REQUIRES: i < s.size().
Utf8Char decode_utf8(std::string_view s, size_t i);

// Appends code point `cp` to `out` as UTF-8 (one to four bytes). REQUIRES: cp <= 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(uint32_t code_point);

// A view into `text` without its leading and trailing White_Space characters; white space inside
// stays. Bytes that are not valid UTF-8 count as not white space.
std::string_view trim_white_space(std::string_view text);

// True when every character of `text` is White_Space (also for the empty text); false when any
// byte is not valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace spotra
