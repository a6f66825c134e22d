#include "common/triangle_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace spotra
