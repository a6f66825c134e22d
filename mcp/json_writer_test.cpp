/*
 * Compares the writer's output byte for byte. The doubles sit on both sides of the plain-decimal
 * range, alongside signed zeros and non-finite values. It also covers integers at the 64-bit
 * limits, which bytes get escaped, and key order in nested containers.
 */
#include "mcp/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace spotra::mcp {
namespace {

using nlohmann::json;

// The edges of the plain range: 0.00001 has exponent -5 and stays plain while 1e-6 switches. 1e15
// stays plain with ".0" added while 1e16 switches to "1e+16".
TEST(JsonWriterTest, DoublesInTheirWrittenForm) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100.0, "100.0"},
      {1.0, "1.0"},
      {1.5, "1.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-6, "1.5e-6"},
      {2.5e-300, "2.5e-300"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact_json(json(c.value)), c.text) << c.value;
  }
}

TEST(JsonWriterTest, IntegersStringsAndContainers) {
  EXPECT_EQ(to_compact_json(json(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(to_compact_json(json(int64_t{-32601})), "-32601");
  EXPECT_EQ(to_compact_json(json(INT64_MIN)), "-9223372036854775808");
  EXPECT_EQ(to_compact_json(json(0u)), "0");
  // Only the characters JSON requires are escaped; the solidus, DEL and non-ASCII stay raw.
  EXPECT_EQ(to_compact_json(json("\t\n\"\\\x1b\b\f\r\x01/\x7f\xC3\xA9\xE4\xB8\xAD")),
            "\"\\t\\n\\\"\\\\\\u001b\\b\\f\\r\\u0001/\x7f\xC3\xA9\xE4\xB8\xAD\"");
  EXPECT_EQ(to_compact_json(json(std::string(1, '\0'))), "\"\\u0000\"");
  // Keys sorted bytewise at every depth, no whitespace.
  json v = json::object();
  // Keys are inserted out of order. Bytewise, "B" (0x42) comes before "a" (0x61), and the lead
  // byte 0xC3 of é comes after every ASCII key.
  v["b"] = json::array({json::object({{"z", 1}, {"a", nullptr}}), true, false});
  v["B"] = json::object();
  v["\xC3\xA9"] = "x";
  v["a"] = json::array();
  EXPECT_EQ(to_compact_json(v), R"({"B":{},"a":[],"b":[{"a":null,"z":1},true,false],"é":"x"})");
}

}  // namespace
}  // namespace spotra::mcp
