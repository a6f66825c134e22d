/*
 * Tests for the JSON conventions of common/json.h. They cover key order in records and free
 * objects, shortest float text in both writers and its independence from the locale, compact and
 * pretty dumping with escaping, parse options, the nesting and NUL checks made before parsing,
 * streamed pretty writing, and freeing without allocation. Each test builds values directly or
 * parses literal text, then compares the exact dumped string or the exact Status message, so the
 * expected strings are the format itself.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "common/testing/status_matchers.h"

namespace spotra {
namespace {

// The record keeps insertion order even for the null optional. The free object is sorted bytewise,
// so "Zeta" (uppercase 0x5A) precedes the lowercase keys, and the two-byte UTF-8 key with lead
// byte 0xC3 comes last.
TEST(JsonTest, RecordKeepsDeclarationOrderAndFreeObjectSortsBytewise) {
  nlohmann::ordered_json record;
  record["id"] = 7;
  record["ok"] = true;
  record["kind"] = "text";
  record["instances"] = nlohmann::ordered_json::array();
  record["error"] = json_optional<nlohmann::ordered_json>(std::optional<std::string>());
  EXPECT_EQ(dump_compact(record), R"({"id":7,"ok":true,"kind":"text","instances":[],"error":null})");

  nlohmann::json free;
  free["ok"] = false;
  free["id"] = 3;
  free["Zeta"] = 1;
  free["message"] = "x";
  free["\xC3\xA9"] = 2;  // é sorts after every ASCII key
  EXPECT_EQ(dump_compact(free), "{\"Zeta\":1,\"id\":3,\"message\":\"x\",\"ok\":false,\"\xC3\xA9\":2}");
}

TEST(JsonTest, FloatsAreShortestRoundTripAndNonFiniteIsNull) {
  struct Case {
    float v;
    const char* text;
  };
  // These are the JSON writer's texts for the shortest-decimal double: whole numbers keep ".0",
  // and exponents are signed with at least two digits ("1e-07", "3.4028235e+38"). float_text below
  // writes them differently.
  const Case cases[] = {
      {0.1f, "0.1"},
      {0.9f, "0.9"},
      {0.5f, "0.5"},
      {1e-7f, "1e-07"},
      {1.0f, "1.0"},
      {0.91370004f, "0.91370004"},
      {16777216.0f, "16777216.0"},
      {-0.25f, "-0.25"},
      {3.4028235e38f, "3.4028235e+38"},
      // Values whose double the JSON library's own writer gives with 16 or 17 digits.
      {0.5003359f, "0.5003359"},
      {0.5004247f, "0.5004247"},
      {1.67e-43f, "1.67e-43"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_compact(json_float(c.v)), c.text) << c.text;
    // The same texts must come out when the float is built as ordered_json and nested in an array.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array({json_float<nlohmann::ordered_json>(c.v)});
    EXPECT_EQ(dump_compact(arr), std::string("[") + c.text + "]");
  }
  // What is written reads back as the same float.
  for (float v : {0.1f, 0.9f, 1e-7f, 0.333333343f, 123456.789f}) {
    // 0.333333343f and 123456.789f have no short decimal, so the written text must keep enough
    // digits to read back exactly; comparing floats checks the round trip rather than the text.
    auto parsed = parse_json(dump_compact(json_float(v)));
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->get<float>(), v);
  }
}

// A window toolkit sets the user's locale at start-up; where the decimal separator is a comma,
// C's strtod stops at the point ("0.9" reads as 0) and every float would be written as 0.0.
TEST(JsonTest, FloatsDoNotDependOnTheNumericLocale) {
  // The name is copied into a std::string because a later setlocale call may overwrite the buffer
  // the returned pointer refers to.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  bool comma = false;
  // Names that are not installed make setlocale return null and are passed over; only a locale
  // whose decimal point really is a comma makes the test meaningful.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_NUMERIC, name) && std::localeconv()->decimal_point[0] == ',') {
      comma = true;
      break;
    }
  }
  if (!comma) {
    // Restored before skipping, since GTEST_SKIP returns from the test and later tests must not
    // run under a changed locale.
    std::setlocale(LC_NUMERIC, previous.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  // Both texts are taken while the comma locale is active, and the locale is restored before any
  // check runs.
  const std::string score = dump_compact(json_float(0.9f));
  const std::string box = dump_compact(nlohmann::json::array({json_float(0.5003359f), json_float(1e-7f)}));
  std::setlocale(LC_NUMERIC, previous.c_str());
  EXPECT_EQ(score, "0.9");
  EXPECT_EQ(box, "[0.5003359,1e-07]");
}

// Unlike json_float, plain mode drops ".0" from whole numbers and never uses an exponent; 1e39 is
// beyond float range, so the cast gives infinity, written "inf". Without plain, 1e20 takes the
// shorter exponent form "1e+20" while 0.9 stays plain.
TEST(JsonTest, FloatTextPlainAndShortest) {
  struct Case {
    float v;
    bool plain;
    const char* text;
  };
  const Case cases[] = {
      {0.5f, true, "0.5"},
      {1.0f, true, "1"},
      {0.35f, true, "0.35"},
      {0.0f, true, "0"},
      {-1.0f, true, "-1"},
      {1e-7f, true, "0.0000001"},
      {static_cast<float>(1e39), true, "inf"},
      {static_cast<float>(-1e39), true, "-inf"},
      {1e20f, true, "100000000000000000000"},
      {1e20f, false, "1e+20"},
      {0.9f, false, "0.9"},
      {std::numeric_limits<float>::quiet_NaN(), true, "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_text(c.v, c.plain), c.text) << c.text;
}

TEST(JsonTest, PrettyDumpIsTwoSpaceIndentWithoutTrailingNewline) {
  nlohmann::ordered_json settings;
  settings["gpu"] = "off";
  EXPECT_EQ(dump_pretty(settings), "{\n  \"gpu\": \"off\"\n}");
  settings["gpu"] = nullptr;
  EXPECT_EQ(dump_pretty(settings), "{\n  \"gpu\": null\n}");
  nlohmann::json nested = {{"b", {1, 2}}, {"a", nlohmann::json::object()}};
  // A sorted object puts "a" first although it was given second; an empty object stays "{}" on one
  // line, and elements at depth two are indented four spaces.
  EXPECT_EQ(dump_pretty(nested), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonTest, EscapingAndInvalidUtf8NeverThrow) {
  nlohmann::json s = std::string("q\"b\\n\n\x01 \xC3\xA9 /");
  EXPECT_EQ(dump_compact(s), "\"q\\\"b\\\\n\\n\\u0001 \xC3\xA9 /\"");
  nlohmann::json bad = std::string(
      "a\xFF"
      "b");
  // The stray 0xFF byte and the truncated lead byte 0xC3 below each become EF BF BD, the UTF-8
  // bytes of U+FFFD.
  EXPECT_EQ(dump_compact(bad),
            "\"a\xEF\xBF\xBD"
            "b\"");
  EXPECT_EQ(dump_pretty(nlohmann::json{{"k", std::string("\xC3")}}), "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonTest, ParseOptions) {
  struct Case {
    const char* text;
    bool ok;
  };
  const JsonParseOptions strict{.allow_bom = false, .reject_duplicate_keys = true};
  // All four whitespace kinds may surround the value; duplicates are refused at any depth but
  // allowed across different objects; trailing text, invalid UTF-8 in a string and empty text all
  // fail.
  const Case cases[] = {
      {" \t\r\n{\"gpu\":\"off\",\"x\":[1,{\"gpu\":2}]}\n ", true},  // same key in another object is fine
      {"{\"gpu\":1,\"gpu\":2}", false},
      {"{\"a\":{\"b\":1,\"b\":1}}", false},
      {"\xEF\xBB\xBF{}", false},
      {"{} x", false},
      {"{\"a\":\"\xFF\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text, strict).ok(), c.ok) << c.text;
  }
  EXPECT_ERROR_TEXT(parse_json("{\"gpu\":1,\"gpu\":2}", strict), "duplicate key \"gpu\"");
  // The lenient defaults: the last duplicate wins; a BOM only with allow_bom.
  auto lenient = parse_json("{\"gpu\":1,\"gpu\":2}");
  ASSERT_OK(lenient);
  // With default options the later duplicate, 2, replaces the first.
  EXPECT_EQ((*lenient)["gpu"], 2);
  EXPECT_OK(parse_json("\xEF\xBB\xBF{}", {.allow_bom = true}));
  auto ordered = parse_ordered_json("{\"b\":1,\"a\":2}");
  ASSERT_OK(ordered);
  EXPECT_EQ(dump_compact(*ordered), "{\"b\":1,\"a\":2}");
  // Sorting reorders "b","a" to "a","b"; converting back to ordered keeps the sorted order and
  // does not recover the text order.
  EXPECT_EQ(dump_compact(to_sorted_json(*ordered)), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(dump_compact(to_ordered_json(to_sorted_json(*ordered))), "{\"a\":2,\"b\":1}");
}

// `levels` arrays, one inside the other, closed again.
std::string nested_arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonTest, NestingPastTheLimitAndNulBytesAreRefusedBeforeAnythingIsBuilt) {
  const std::string limit = std::to_string(JSON_MAX_NESTING);
  const size_t deepest = static_cast<size_t>(JSON_MAX_NESTING);
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: parsed
  };
  // Offsets: with 257 arrays, the first bracket past the limit is at index 256. In the objects
  // case the prefix {"a":{"a": is 10 bytes deep 2, so the 255th bracket, at 10 + 254, reaches
  // depth 257. The NUL strings need explicit lengths because the const char* constructor stops at
  // the first NUL.
  const Case cases[] = {
      {"arrays at the limit", nested_arrays(deepest), ""},
      {"objects and arrays at the limit", "{\"a\":" + nested_arrays(deepest - 1) + "}", ""},
      {"brackets inside strings do not nest", "[\"" + std::string(1000, '[') + "\\\"{{{\"]", ""},
      {"one level past the limit", nested_arrays(deepest + 1),
       "JSON nested deeper than " + limit + " levels at offset " + limit},
      {"objects past the limit", "{\"a\":{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}}",
       "JSON nested deeper than " + limit + " levels at offset " + std::to_string(10 + deepest - 2)},
      {"100,000 levels", nested_arrays(100000), "JSON nested deeper than " + limit + " levels at offset " + limit},
      {"an escaped quote does not end a string", "[\"\\\"" + std::string(300, '[') + "\"]", ""},
      {"a NUL byte after the value", std::string("{\"mcpServers\":{}}\0junk", 22), "NUL byte at offset 17"},
      {"a NUL byte inside a string", std::string("[\"a\0b\"]", 7), "NUL byte at offset 3"},
      {"a NUL byte as the whole text", std::string(1, '\0'), "NUL byte at offset 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The check and both parsers must agree: a refused text gives the identical message from each,
    // and InvalidArgument from parse_json.
    const Status checked = check_json_text(c.text);
    EXPECT_EQ(checked.message(), c.error);
    auto parsed = parse_json(c.text);
    auto ordered = parse_ordered_json(c.text, {.reject_duplicate_keys = true});
    if (c.error.empty()) {
      EXPECT_OK(parsed);
      EXPECT_OK(ordered);
    } else {
      EXPECT_ERROR_TEXT(parsed, c.error);
      EXPECT_TRUE(parsed.status().is_invalid_argument());
      EXPECT_ERROR_TEXT(ordered, c.error);
    }
  }
}

TEST(JsonTest, WritePrettyGivesTheTextOfDumpPrettyInPieces) {
  const nlohmann::json values[] = {
      nlohmann::json::parse(R"({"b":[1,-2,3.5,1e-07,true,null,"q\"\\\n\u0001é"],"a":{},"c":[],"d":{"x":{"y":[{}]}}})"),
      nlohmann::json::array(),
      nlohmann::json("text"),
      json_float(0.5003359f),  // written shortest, as dump_pretty does
      nlohmann::json::parse(nested_arrays(static_cast<size_t>(JSON_MAX_NESTING))),
  };
  for (const nlohmann::json& value : values) {
    SCOPED_TRACE(dump_compact(value));
    std::string text;
    // Concatenating the pieces must reproduce dump_pretty exactly, including escapes, empty
    // containers, a bare scalar and arrays at the nesting limit.
    ASSERT_OK(write_pretty_json(value, [&](std::string_view piece) {
      text += piece;
      return Status();
    }));
    EXPECT_EQ(text, dump_pretty(value));
  }
  EXPECT_EQ(dump_pretty(values[3]), "0.5003359");
  EXPECT_EQ(dump_pretty(values[0]).substr(0, 28), "{\n  \"a\": {},\n  \"b\": [\n    1,");

  // A big value goes out in pieces of about 64 KiB, and the writer's first failure ends it.
  nlohmann::json big = nlohmann::json::array();
  // About 900 KB of pretty text (one number per two-space indented line), so more than ten pieces.
  for (int i = 0; i < 100000; ++i) big.push_back(i);
  std::vector<size_t> pieces;
  ASSERT_OK(write_pretty_json(big, [&](std::string_view piece) {
    pieces.push_back(piece.size());
    return Status();
  }));
  ASSERT_GT(pieces.size(), 10u);
  for (size_t size : pieces) EXPECT_LT(size, 65u * 1024);
  int calls = 0;
  EXPECT_ERROR_TEXT(write_pretty_json(big,
                                      [&](std::string_view) {
                                        ++calls;
                                        // The second piece fails; that status comes back unchanged
                                        // and no further piece is written, which calls == 2
                                        // confirms.
                                        return calls == 2 ? Status::io_error("No space left on device (os error 28)")
                                                          : Status();
                                      }),
                    "No space left on device (os error 28)");
  EXPECT_EQ(calls, 2);

  // A value built deeper than any parsed one can be is refused, not written by deep recursion.
  nlohmann::json deep = nlohmann::json::array();
  // Starting from one empty array, 256 wraps give 257 levels, one past the limit; with no text to
  // point into, the message carries no offset.
  for (int i = 0; i < JSON_MAX_NESTING; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_ERROR_TEXT(write_pretty_json(deep, [](std::string_view) { return Status(); }),
                    "JSON nested deeper than " + std::to_string(JSON_MAX_NESTING) + " levels");
}

TEST(JsonTest, ReleaseTakesAValueApartToNull) {
  nlohmann::json value = nlohmann::json::parse(R"({"a":[1,{"b":[[],{}]},"s"],"c":{"d":{"e":[null]}},"f":2})");
  value["deep"] = nlohmann::json::parse(nested_arrays(static_cast<size_t>(JSON_MAX_NESTING) - 1));
  // push_back on the absent "many" member makes it an array, and 10000 small objects make the
  // value large, alongside a 255-level array that sits 256 deep under the outer object.
  for (int i = 0; i < 10000; ++i) value["many"].push_back({{"k", i}});
  release_json(value);
  EXPECT_TRUE(value.is_null());
  {
    nlohmann::json scoped = nlohmann::json::parse("[[1],[2]]");
    // Declared after scoped, so it is destroyed first and frees the value before scoped's own
    // destructor runs.
    JsonRelease release(scoped);
  }
  nlohmann::json scalar = "text";
  release_json(scalar);
  EXPECT_TRUE(scalar.is_null());
}

}  // namespace
}  // namespace spotra
