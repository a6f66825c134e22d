/*
 * Tests read_region's filtering and its rounding through double to float, the order and texts of
 * read_tool_arguments's failures, and the values it accepts. A fixture builds a one-byte file and
 * a folder in a temporary folder. Where the system allows, it also adds a link to each and a
 * dangling link, so the path test can be seen following links.
 */
#include "mcp/tool_arguments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra::mcp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::vector<float> region_of(const char* text) { return read_region(json::parse(text).get<json::array_t>()); }

TEST(ReadRegionTest, NumbersOnlyInOrder) {
  EXPECT_EQ(region_of("[]"), std::vector<float>{});
  // Booleans, nulls, strings and nested arrays are skipped rather than counted, so a fifth element
  // makes up for a dropped one.
  EXPECT_EQ(region_of("[0.5, true, 0.5, 0.5, 0.5]"), std::vector<float>(4, 0.5f));
  EXPECT_EQ(region_of("[0.5, 0.5, null, 0.5, 0.5]"), std::vector<float>(4, 0.5f));
  EXPECT_EQ(region_of(R"([0.5, "x", 0.5, 0.5, 0.5])"), std::vector<float>(4, 0.5f));
  EXPECT_EQ(region_of(R"(["0.5", "0.5", "0.5", "0.5"])"), std::vector<float>{});
  EXPECT_EQ(region_of("[[0.5, 0.5], 0.5, 0.5]"), std::vector<float>(2, 0.5f));
  EXPECT_EQ(region_of("[1, 2, 3, 4, 5]"), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(region_of("[2, -1, 0, -0.5]"), (std::vector<float>{2, -1, 0, -0.5f}));
}

// Each value goes to double first. 16777217 is exact in double and ties at float, rounding to even
// 16777216. 2^60 + 2^36 + 1 becomes 2^60 + 2^36 in double, a float tie that rounds to even 2^60,
// where rounding straight to float would give 2^60 + 2^37. A value just under the midpoint above
// FLT_MAX gives FLT_MAX, and the midpoint itself rounds to infinity.
TEST(ReadRegionTest, IntegersGoThroughDoubles) {
  const struct {
    json value;
    float expected;
  } cases[] = {
      {json(16777217u), 16777216.0f},
      {json(16777219u), 16777220.0f},
      {json(int64_t{-16777217}), -16777216.0f},
      {json((uint64_t{1} << 60) + (uint64_t{1} << 36) + 1), 1152921504606846976.0f},  // 2^60, not 2^60 + 2^37
      {json(UINT64_MAX), 18446744073709551616.0f},
      {json(1e39), std::numeric_limits<float>::infinity()},
      {json(-1e39), -std::numeric_limits<float>::infinity()},
      {json(0x1.fffffefffffffp127), std::numeric_limits<float>::max()},
      {json(0x1.ffffffp127), std::numeric_limits<float>::infinity()},  // 2^128 - 2^103
      {json(1e-50), 0.0f},
  };
  for (const auto& c : cases) {
    const std::vector<float> v = read_region(json::array({c.value}));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], c.expected) << c.value.dump();
  }
  // A negative value too small for a float becomes negative zero, keeping its sign; the integer 0
  // gives positive zero.
  EXPECT_TRUE(std::signbit(read_region(json::array({-1e-50}))[0]));
  EXPECT_TRUE(std::signbit(read_region(json::array({-0.0}))[0]));
  EXPECT_FALSE(std::signbit(read_region(json::array({0}))[0]));
}

class ToolArgumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "a.png") << "x";
    fs::create_directory(dir_ / "folder");
    // Where the system offers no symbolic links (wine), the cases that need them are left out.
    std::error_code ec;
    fs::create_symlink(dir_ / "a.png", dir_ / "link.png", ec);
    // Each link is tried only if the one before it was made, so links_ is true only when all three
    // exist.
    if (!ec) fs::create_directory_symlink(dir_ / "folder", dir_ / "link-folder", ec);
    if (!ec) fs::create_symlink(dir_ / "missing", dir_ / "broken", ec);
    links_ = !ec;
  }
  std::string file() const { return (dir_ / "a.png").string(); }
  testing::TempDir dir_;
  bool links_ = false;
};

// Non-object arguments and a path key that is mistyped or cased differently all fail as a missing
// path. The path is checked before object, so a call with no object and a missing file reports the
// file.
TEST_F(ToolArgumentsTest, ChecksInOrderWithTheirTexts) {
  const std::string missing = (dir_ / "missing.png").string();
  struct Case {
    json args;
    std::string text;
  };
  std::vector<Case> cases = {
      {json(nullptr), "missing required argument: path"},
      {json::array({"x"}), "missing required argument: path"},
      {json("x"), "missing required argument: path"},
      {json::object({{"path", 5}, {"object", "cat"}}), "missing required argument: path"},
      {json::object({{"Path", file()}, {"object", "cat"}}), "missing required argument: path"},
      {json::object({{"path", missing}}), "file not found: " + missing},  // the path is tested first
      {json::object({{"path", ""}, {"object", "cat"}}), "file not found: "},
      {json::object({{"path", (dir_ / "folder").string()}, {"object", "cat"}}),
       "file not found: " + (dir_ / "folder").string()},
      {json::object({{"path", file() + std::string(1, '\0') + "x"}, {"object", "cat"}}),
       "file not found: " + file() + std::string(1, '\0') + "x"},
      {json::object({{"path", file()}}), "missing required argument: object"},
      {json::object({{"path", file()}, {"object", 1}}), "missing required argument: object"},
      {json::object({{"path", file()}, {"object", "cat"}, {"region", json::array({0.5, 0.5, 0.2})}}),
       "region must be 4 numbers: [center_x, center_y, width, height]"},
      {json::object({{"path", file()}, {"object", "cat"}, {"region", json::array()}}),
       "region must be 4 numbers: [center_x, center_y, width, height]"},
      {json::object({{"path", file()}, {"object", "cat"}, {"region", json::array({0.5, 0.5, 0.2, 0.2, 0.1})}}),
       "region must be 4 numbers: [center_x, center_y, width, height]"},
  };
  // A link to a folder and a dangling link both fail the file test, because the attributes are
  // read through the link.
  if (links_) {
    cases.insert(cases.end(), {
                                  {json::object({{"path", (dir_ / "link-folder").string()}, {"object", "cat"}}),
                                   "file not found: " + (dir_ / "link-folder").string()},
                                  {json::object({{"path", (dir_ / "broken").string()}, {"object", "cat"}}),
                                   "file not found: " + (dir_ / "broken").string()},
                              });
  }
  for (const auto& c : cases) {
    // error_handler_t::replace makes dump write invalid UTF-8 as replacement characters instead of
    // throwing.
    SCOPED_TRACE(c.args.dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_ERROR_TEXT(read_tool_arguments(c.args), c.text);
  }
}

// min_score and region given as strings are ignored, leaving the default 0.5 and no region. A
// numeric min_score is taken as it is, even -1, and one beyond the float range becomes infinity.
TEST_F(ToolArgumentsTest, AcceptedValues) {
  // The object text refers to the arguments value, so each value is kept while its result is read.
  const json spaced = json::object({{"path", (dir_ / (links_ ? "link.png" : "a.png")).string()},
                                    {"object", " red car "},
                                    {"min_score", "0.9"},
                                    {"region", "0.5,0.5,0.2,0.2"}});
  Result<ToolArguments> a = read_tool_arguments(spaced);
  ASSERT_OK(a);
  EXPECT_EQ(a->object, " red car ");
  EXPECT_EQ(a->min_score, 0.5f);
  EXPECT_FALSE(a->region.has_value());

  // The object may be empty, and a leading string in region is dropped, so the four numbers after
  // it make the region.
  const json empty = json::object(
      {{"path", file()}, {"object", ""}, {"min_score", -1}, {"region", json::array({"x", 0.5, 0.5, 0.2, 0.25})}});
  a = read_tool_arguments(empty);
  ASSERT_OK(a);
  EXPECT_EQ(a->object, "");
  EXPECT_EQ(a->min_score, -1.0f);
  EXPECT_EQ(a->region, (std::array<float, 4>{0.5f, 0.5f, 0.2f, 0.25f}));

  const json integer = json::object({{"path", file()}, {"object", "x"}, {"min_score", 1}, {"region", nullptr}});
  a = read_tool_arguments(integer);
  ASSERT_OK(a);
  EXPECT_EQ(a->min_score, 1.0f);
  EXPECT_FALSE(a->region.has_value());
  const json beyond = json::object({{"path", file()}, {"object", "x"}, {"min_score", 1e39}});
  a = read_tool_arguments(beyond);
  ASSERT_OK(a);
  EXPECT_EQ(a->min_score, std::numeric_limits<float>::infinity());
}

}  // namespace
}  // namespace spotra::mcp
