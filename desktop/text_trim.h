// Trimming of prompts: removes every character with the Unicode White_Space property from both
// ends of a UTF-8 text (tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). White space inside
// the text stays.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

namespace spotra {

// A view into `text` without its leading and trailing white space. Bytes that are not valid UTF-8
// count as not white space.
std::string_view trim_white_space(std::string_view text);

}  // namespace spotra
