#include "common/triangle_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace spotra {
namespace {

using ::testing::ElementsAre;
using ::testing::FloatEq;

std::vector<float> weights_of(const TriangleTaps& taps, uint32_t o) {
  return {taps.weights.begin() + taps.offset[o], taps.weights.begin() + taps.offset[o] + taps.count[o]};
}

TEST(TriangleTapsTest, HalvingTapsAreOneEighthAndThreeEighths) {
  const TriangleTaps taps = triangle_taps(2016, 1008);
  // Output 0: source -1 drops out, leaving 3/7, 3/7, 1/7.
  EXPECT_EQ(taps.first[0], 0u);
  EXPECT_THAT(weights_of(taps, 0), ElementsAre(FloatEq(3.0f / 7), FloatEq(3.0f / 7), FloatEq(1.0f / 7)));
  for (uint32_t o : {1u, 5u, 500u, 1006u}) {
    EXPECT_EQ(taps.first[o], 2 * o - 1) << o;
    EXPECT_THAT(weights_of(taps, o), ElementsAre(0.125f, 0.375f, 0.375f, 0.125f)) << o;
  }
  // Same length: each source sample alone, weight 1 (the zero taps at both ends are left out).
  const TriangleTaps same = triangle_taps(1008, 1008);
  for (uint32_t o : {0u, 1u, 1007u}) {
    EXPECT_EQ(same.first[o], o);
    EXPECT_THAT(weights_of(same, o), ElementsAre(1.0f)) << o;
  }
}

// Without a table of weights (a source far longer than the target would need eight bytes per
// source sample), the same taps and the same weights, bit for bit, are computed where they are used.
TEST(TriangleTapsTest, WeightsWithoutATableAreTheTablesBitForBit) {
  const std::pair<uint32_t, uint32_t> cases[] = {{2016, 1008},   {1, 1008},     {7, 1008},
                                                 {1008, 1008},   {4000, 2400},  {3, 2},
                                                 {100003, 1008}, {20000000, 3}, {3000000, 2400}};
  for (const auto& [n, m] : cases) {
    const TriangleTaps table = triangle_taps(n, m);
    const TriangleTaps computed = triangle_taps(n, m, 0);
    ASSERT_TRUE(table.has_table());
    ASSERT_FALSE(computed.has_table());
    EXPECT_TRUE(computed.weights.empty());
    ASSERT_EQ(computed.first, table.first) << n << " to " << m;
    ASSERT_EQ(computed.count, table.count) << n << " to " << m;
    EXPECT_EQ(computed.most, table.most);
    std::vector<float> buffer(computed.most);
    size_t differ = 0;
    for (uint32_t o = 0; o < m; ++o) {
      const float* w = computed.weights_of(o, buffer.data());
      for (uint32_t k = 0; k < computed.count[o]; ++k) {
        differ += std::memcmp(&w[k], &table.weights[table.offset[o] + k], sizeof(float)) != 0;
      }
    }
    EXPECT_EQ(differ, 0u) << n << " to " << m;
  }
}

// Blocks cover every output once, in order, and each block's span holds the taps of its outputs
// within the limit (a single output may exceed it).
TEST(TriangleBlocksTest, BlocksCoverTheOutputsWithinTheirSpans) {
  const struct {
    uint32_t n, m;
    size_t max_floats;
  } cases[] = {{4000, 1008, 32768}, {11000, 1008, 32768}, {1000000, 1008, 32768}, {500, 1008, 30}, {3, 7, 1}};
  for (const auto& c : cases) {
    const TriangleTaps taps = triangle_taps(c.n, c.m);
    const std::vector<TriangleBlock> blocks = triangle_blocks(taps, 3, c.max_floats);
    uint32_t next = 0;
    for (const TriangleBlock& b : blocks) {
      ASSERT_EQ(b.x_begin, next);
      ASSERT_LT(b.x_begin, b.x_end);
      for (uint32_t x = b.x_begin; x < b.x_end; ++x) {
        EXPECT_GE(taps.first[x], b.src_begin);
        EXPECT_LE(taps.first[x] + taps.count[x], b.src_end);
      }
      if (b.x_end - b.x_begin > 1) {
        EXPECT_LE(size_t{b.src_end - b.src_begin} * 3, c.max_floats);
      }
      next = b.x_end;
    }
    EXPECT_EQ(next, c.m) << c.n << " to " << c.m;
    EXPECT_EQ(blocks.size() == 1, size_t{c.n} * 3 <= c.max_floats) << c.n << " to " << c.m;
  }
}

}  // namespace
}  // namespace spotra
