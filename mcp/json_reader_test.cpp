/*
 * Tests parse_json_value against whole fault texts with their line and column, the nesting limit
 * at its exact edge, the kind and value kept for each number form, and string escapes, repeated
 * names and the four whitespace bytes. Fault cases share one table that a loop runs through the
 * reader, so each case names the input and the full expected text.
 */
#include "mcp/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/testing/status_matchers.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;

// One table row: the input text and the complete fault text expected for it, with the column
// counting bytes up to and including the byte where the fault was found.
struct FaultCase {
  std::string input;
  std::string fault;  // the whole fault text
};

// Columns follow the reader's two rules. For "[1", the end is found while only looking, so the
// column is the text's length, 2. For "nill", 'i' is taken at index 1 and mismatches, so the
// column counts through it, 2. For "1e400", strtod gives infinity after all 5 bytes are taken, so
// the column is 5.
TEST(JsonReaderTest, FaultTextsAndColumns) {
  // The recursion rows trace as follows. With 128 '[', the 128th bracket at index 127 raises the
  // depth to 128, above JSON_MAX_DEPTH, giving column 128. In "{\"a\":" followed by 127 '[', the
  // object is level 1, so the last bracket at index 5 + 126 = 131 is level 128, giving column 132.
  const FaultCase cases[] = {
      {"x", "expected value at line 1 column 1"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", "trailing characters at line 1 column 42"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals3", "expected ident at line 1 column 5"},
      {"nill", "expected ident at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e309", "number out of range at line 1 column 8"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {R"({"a":1,,})", "key must be a string at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[,1]", "expected value at line 1 column 2"},
      {"1 x", "trailing characters at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},  // a byte-order mark
      {"\xC2\xA0{}", "expected value at line 1 column 1"},      // a no-break space
      {"\f{}", "expected value at line 1 column 1"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {"{\"a\":" + std::string(127, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_ERROR_TEXT(parse_json_value(c.input), c.fault);
  }
}

// Depth is refused only above JSON_MAX_DEPTH, so exactly 127 levels must read. The object form is
// 126 objects plus the innermost array, which is also 127.
TEST(JsonReaderTest, NestingOf127LevelsIsRead) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  ASSERT_OK(parse_json_value(deep));
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 126; ++i) s += "{\"a\":";
    s += "[]";
    for (int i = 0; i < 126; ++i) s += "}";
    return s;
  }();
  ASSERT_OK(parse_json_value(deep_objects));
}

// Kinds traced through read_number. "18446744073709551616" overflows the 64-bit check, so it is
// parsed with strtod as a float. "-9223372036854775808" is 2^63, which is at most INT64_MAX + 1,
// so 0 - significand converts to INT64_MIN. "-0" is a float so its sign survives. A '.' or 'e'
// always makes a float.
TEST(JsonReaderTest, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    json::value_t kind;
  } cases[] = {
      {"7", json::value_t::number_unsigned},
      {"0", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", json::value_t::number_float},
      {"-0", json::value_t::number_float},
      {"100.0", json::value_t::number_float},
      {"1e16", json::value_t::number_float},
      {"1E2", json::value_t::number_float},
  };
  for (const Case& c : cases) {
    Result<json> v = parse_json_value(c.text);
    ASSERT_OK(v);
    EXPECT_EQ(v->type(), c.kind) << c.text;
  }
  EXPECT_EQ(parse_json_value("18446744073709551615")->get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(parse_json_value("-9223372036854775808")->get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::signbit(parse_json_value("-0")->get<double>()));
  // An exponent of 400 stays under the INT32_MAX shortcut, so strtod underflows it to 0. That
  // result is not infinite, so it is accepted.
  EXPECT_EQ(parse_json_value("1e-400")->get<double>(), 0.0);
  EXPECT_EQ(parse_json_value("0.1")->get<double>(), 0.1);
  EXPECT_EQ(parse_json_value("2.5e-300")->get<double>(), 2.5e-300);
}

TEST(JsonReaderTest, StringsObjectsAndWhitespace) {
  EXPECT_EQ(*parse_json_value(R"("\u00e9\/\"\\\b\f\n\r\t")"), json("\xC3\xA9/\"\\\b\f\n\r\t"));
  EXPECT_EQ(*parse_json_value(R"("\ud83d\ude00")"), json("\xF0\x9F\x98\x80"));
  EXPECT_EQ(parse_json_value(R"("\u0000")")->get<std::string>(), std::string(1, '\0'));
  EXPECT_EQ(*parse_json_value("\"caf\xC3\xA9\""), json("caf\xC3\xA9"));
  // A member named twice keeps its last value.
  EXPECT_EQ((*parse_json_value(R"({"id":1,"id":2})"))["id"], json(2));
  // Space, tab, CR and LF are skipped before, between and after tokens, including after the last
  // value.
  EXPECT_EQ(*parse_json_value(" \t\r\n[ 1 , {} ]\t \r"), json::array({1, json::object()}));
}

}  // namespace
}  // namespace spotra::mcp
