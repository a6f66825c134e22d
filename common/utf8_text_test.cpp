#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace spotra {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"person", "person"},
      {"  red car\n", "red car"},
      {"\t\v\f\r\n x \t", "x"},
      {"   ", ""},
      {"", ""},
      {"a  b", "a  b"},  // inside stays
      {"\xC2\x85"
       "cat"
       "\xC2\xA0",
       "cat"},  // U+0085, U+00A0
      {"\xE1\x9A\x80"
       "dog"
       "\xE3\x80\x80",
       "dog"},  // U+1680, U+3000
      {"\xE2\x80\x80\xE2\x80\x8A"
       "x"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "x"},  // U+2000, U+200A, U+2028, U+2029
      {"\xE2\x80\xAF"
       "y"
       "\xE2\x81\x9F",
       "y"},  // U+202F, U+205F
      {"\xE2\x80\x8B"
       "z"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "z"
       "\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF"
       "bom",
       "\xEF\xBB\xBF"
       "bom"},                                       // U+FEFF is not white space
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // accented letters at the ends stay
      {"\xC0\xA0"
       "x",
       "\xC0\xA0"
       "x"},  // an overlong space is no character
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
}

TEST(IsBlankTest, OnlyWhiteSpaceIsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\v\f\r\xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F"));
  EXPECT_FALSE(is_blank("\xE1\xA0\x8E"));  // U+180E
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B
  EXPECT_FALSE(is_blank(" \xC2"));         // a cut sequence is no white space
}

}  // namespace
}  // namespace spotra
