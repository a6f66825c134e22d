/*
 * Tests filter_by_score with a table of score lists and minimums, including NaN and infinite
 * values. The checks are that kept detections stay in order, that the result reuses the input's
 * storage and capacity, and that each mask stays with its own detection.
 */
#include "mcp/score_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace spotra::mcp {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Each mask is filled with its own detection's score, so a later check can tell whether masks
// moved with their owners. The spare reserve makes capacity differ from size, so keeping the
// capacity is really tested.
std::vector<Detection> with_scores(std::initializer_list<float> scores) {
  std::vector<Detection> out;
  out.reserve(scores.size() + 3);
  for (float s : scores) {
    Detection d;
    d.mask.assign(MASK_LEN, s);
    d.score = s;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<float> scores_of(const std::vector<Detection>& ds) {
  std::vector<float> out;
  for (const Detection& d : ds) out.push_back(d.score);
  return out;
}

TEST(ScoreFilterTest, KeepsScoresReachingTheMinimumInOrder) {
  const struct {
    std::initializer_list<float> scores;
    float min;
    std::vector<float> kept;
  } cases[] = {
      {{}, 0.5f, {}},
      {{0.9f, 0.8f}, 0.5f, {0.9f, 0.8f}},
      {{0.4f, 0.3f}, 0.5f, {}},
      {{0.9f, 0.5f, 0.49f}, 0.5f, {0.9f, 0.5f}},      // equal stays
      {{0.9f, NaN, 0.7f, 0.2f}, 0.5f, {0.9f, 0.7f}},  // order kept across removals
      {{0.3f, NaN, 0.0f}, 0.0f, {0.3f, 0.0f}},
      {{0.9f, 0.2f}, 1.5f, {}},
      {{0.9f, -0.2f, NaN}, -1.0f, {0.9f, -0.2f}},
      {{INF, 0.9f}, INF, {INF}},
      {{0.9f, -INF, NaN}, -INF, {0.9f, -INF}},
      {{0.9f, 0.5f}, NaN, {}},
  };
  for (const auto& c : cases) {
    std::vector<Detection> in = with_scores(c.scores);
    // Both values are read before the move, because `in` is left moved-from afterwards.
    const size_t capacity = in.capacity();
    const Detection* storage = in.data();
    std::vector<Detection> out = filter_by_score(std::move(in), c.min);
    EXPECT_EQ(scores_of(out), c.kept) << "min " << c.min;
    EXPECT_EQ(out.capacity(), capacity);
    EXPECT_EQ(out.data(), storage);  // the same storage, not a copy
    for (const Detection& d : out) {
      ASSERT_EQ(d.mask.size(), MASK_LEN);
      EXPECT_EQ(d.mask[0], d.score);  // each mask travelled with its detection
    }
  }
}

TEST(ScoreFilterTest, KeptMasksAreMovedNotCopied) {
  std::vector<Detection> in = with_scores({0.1f, 0.9f});
  // The 0.1 entry is dropped and the 0.9 detection moves from index 1 to 0. An equal buffer
  // address afterwards shows the mask was moved, not copied.
  const float* mask = in[1].mask.data();
  std::vector<Detection> out = filter_by_score(std::move(in), 0.5f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mask.data(), mask);
}

}  // namespace
}  // namespace spotra::mcp
