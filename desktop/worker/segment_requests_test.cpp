// Segmentation requests with a scripted engine: prompts, kinds, the point rule and the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "common/image_codecs.h"
#include "common/testing/status_matchers.h"
#include "desktop/contract/event_payloads.h"
#include "desktop/worker/mask_png.h"
#include "desktop/worker/point_rule.h"
#include "desktop/testing/worker_harness.h"

namespace spotra {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using testing::make_detection;
using testing::ready;
using testing::WorkerHarness;
using testing::working;

// The segmentation answer event; every request kind, whether it succeeds or fails, answers on this
// event.
Event result(const std::string& body) { return {"spotra:result", body}; }

// The SegmentResult of a success with these detections, in this order.
std::string success(uint64_t id, const char* kind, const std::vector<Detection>& kept) {
  // Rebuilds the expected instances the way the worker does: index i in the kept order, the
  // detection's score and box, and its mask as PNG.
  std::vector<Instance> instances;
  for (size_t i = 0; i < kept.size(); ++i)
    instances.push_back({i, kept[i].score, kept[i].bbox, *mask_to_png(kept[i].mask)});
  return segment_result_payload(id, true, kind, instances, std::nullopt);
}

// Each test starts with a worker that has a 2x2 image open, has no events pending and has no
// engine calls recorded.
class SegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scripted engine returns whatever `found` holds when the segment call runs, so a test
    // sets it before sending the request.
    h.script.segment = [this](const Prompt&) { return EngineResult<std::vector<Detection>>(found); };
    // 12 bytes are 2 × 2 pixels × 3 RGB channels.
    ASSERT_OK(write_image(files / "a.png", RgbImage{2, 2, PixelVector(12, 5)}));
    h.start({"/m", true, Device::Cpu});
    h.send(OpenRequest{files / "a.png", 1});
    // Five events: two at start-up and then working, opened and ready for the open request.
    ASSERT_TRUE(h.sink.wait_for(5));
    h.sink.take();
    // Clears the load and encode calls, so each test's expected calls begin with its own segment
    // call.
    h.script.take_calls();
  }

  // Sets what the engine finds next. REQUIRES: the worker is idle (waits for the events first).
  std::vector<Detection> found;
  testing::TempDir files;
  WorkerHarness h;
};

TEST_F(SegmentTest, TextKeepsEveryDetectionInEngineOrder) {
  found = {make_detection(0.9f, {0.1f, 0.1f, 0.5f, 0.5f}, 1.0f, 0, 10, 0, 10),
           make_detection(0.4f, {0.5f, 0.5f, 0.9f, 0.9f}, 0.7f, 100, 200, 100, 200)};
  h.send(SegmentTextRequest{"red car", 2});
  // The trailing "drop" in the calls comes from shutting the worker down in finish().
  EXPECT_THAT(h.finish(), ElementsAre(working(), result(success(2, "text", found)), ready()));
  EXPECT_THAT(h.script.take_calls(), ElementsAre("segment text 'red car'", "drop"));
}

// An empty `found` still gives working, a successful answer with no instances, and then ready.
TEST_F(SegmentTest, NothingFoundIsASuccessWithNoInstances) {
  h.send(SegmentTextRequest{"unicorn", 2});
  EXPECT_THAT(
      h.finish(),
      ElementsAre(working(), result(R"({"id":2,"ok":true,"kind":"text","instances":[],"error":null})"), ready()));
}

// Without text the engine gets a box-only prompt, which the call log shows as ''. With text it
// gets a text+box prompt. Both answers have kind "box".
TEST_F(SegmentTest, BoxWithAndWithoutText) {
  found = {make_detection(0.8f, {0.2f, 0.2f, 0.6f, 0.6f})};
  h.send(SegmentBoxRequest{std::nullopt, 2, 0.4f, 0.4f, 0.4f, 0.4f});
  h.send(SegmentBoxRequest{"car", 3, 0.5f, 0.25f, 1.0f, 0.5f});
  EXPECT_THAT(h.finish(), ElementsAre(working(), result(success(2, "box", found)), ready(), working(),
                                      result(success(3, "box", found)), ready()));
  EXPECT_THAT(h.script.take_calls(), ElementsAre("segment box '' 0.400000 0.400000 0.400000 0.400000",
                                                 "segment text+box 'car' 0.500000 0.250000 1.000000 0.500000", "drop"));
}

TEST_F(SegmentTest, EngineFailureAnswersKindTextForEveryKind) {
  found = {make_detection(0.8f, {0.2f, 0.2f, 0.6f, 0.6f}, 1.0f, 0, 288, 0, 288)};
  h.send(SegmentTextRequest{"cat", 2});
  // Waits for this request's three events before the script is swapped, so the swap cannot race
  // the worker.
  ASSERT_TRUE(h.sink.wait_for(3));
  h.sink.take();
  h.script.segment = [](const Prompt&) { return EngineResult<std::vector<Detection>>(EngineError("decoding")); };
  h.send(SegmentBoxRequest{std::nullopt, 3, 0.5f, 0.5f, 0.2f, 0.2f});
  // Failures go through one shared answer, so box and point failures also report kind "text".
  h.send(SegmentPointRequest{4, 0.5f, 0.5f});
  EXPECT_THAT(h.finish(),
              ElementsAre(working(), result(R"({"id":3,"ok":false,"kind":"text","instances":[],"error":"decoding"})"),
                          ready(), working(),
                          result(R"({"id":4,"ok":false,"kind":"text","instances":[],"error":"decoding"})"), ready()));
}

// The point rule picks by mask value at the point's cell before it looks at score. Cell 144 (0.5 ×
// 288) lies in the 140 to 150 range of both masks, and only 0.51 is above 0.5.
TEST_F(SegmentTest, PointPromptIsASmallBoxAndTheRuleKeepsOneDetection) {
  // Detection 0 covers the cell of (0.5, 0.5) only with 0.5 (not above); detection 1 covers it.
  const Detection weak = make_detection(0.9f, {0.0f, 0.0f, 0.1f, 0.1f}, 0.5f, 140, 150, 140, 150);
  const Detection strong = make_detection(0.3f, {0.4f, 0.4f, 0.6f, 0.6f}, 0.51f, 140, 150, 140, 150);
  found = {weak, strong};
  h.send(SegmentPointRequest{2, 0.5f, 0.5f});
  EXPECT_THAT(h.finish(), ElementsAre(working(), result(success(2, "point", {strong})), ready()));
  // The point's x and y are passed unchanged as the box fields, and the box is 0.06 on each side.
  EXPECT_THAT(h.script.take_calls(), ElementsAre("segment box '' 0.500000 0.500000 0.060000 0.060000", "drop"));
}

// With no mask at the cell, the first box that contains the point wins. With no box either, the
// answer is a success with no instances.
TEST_F(SegmentTest, PointFallsBackToTheBoxAndThenToNothing) {
  const Detection a = make_detection(0.9f, {0.0f, 0.0f, 0.2f, 0.2f});
  const Detection b = make_detection(0.5f, {0.3f, 0.3f, 0.7f, 0.7f});
  found = {a, b};
  h.send(SegmentPointRequest{2, 0.7f, 0.3f});    // on the edge of b's box, in no mask
  h.send(SegmentPointRequest{3, 0.95f, 0.95f});  // outside everything
  EXPECT_THAT(h.finish(),
              ElementsAre(working(), result(success(2, "point", {b})), ready(), working(),
                          result(R"({"id":3,"ok":true,"kind":"point","instances":[],"error":null})"), ready()));
}

// With no image open the request is answered before any status change. The five events are the two
// start-up events and the three failures.
TEST(SegmentNoImage, AnswersNoImageOpenWithoutStatusEvents) {
  WorkerHarness h;
  h.start({"/m", true, Device::Cpu});
  h.send(SegmentTextRequest{"cat", 1});
  h.send(SegmentBoxRequest{"cat", 2, 0, 0, 1, 1});
  h.send(SegmentPointRequest{3, 0, 0});
  auto events = h.finish();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_THAT(std::vector<Event>(events.begin() + 2, events.end()),
              ElementsAre(result(R"({"id":1,"ok":false,"kind":"text","instances":[],"error":"no image open"})"),
                          result(R"({"id":2,"ok":false,"kind":"text","instances":[],"error":"no image open"})"),
                          result(R"({"id":3,"ok":false,"kind":"text","instances":[],"error":"no image open"})")));
  // The engine is never asked to segment.
  EXPECT_THAT(h.script.take_calls(), ElementsAre("load /m fp16 Cpu", "drop"));
}

TEST(PointRule, Cells) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::pair<float, size_t> cases[] = {
      {0.0f, 0},
      {0.5f, 144},
      {1.0f, 287},
      {0.9999f, 287},
      {1.7f, 287},
      {-3.0f, 0},
      {-0.0f, 0},
      {nan, 0},
      {1e30f, 287},
      {-1e30f, 0},
      {0.00347f, 0},
      {0.00348f, 1},
      {std::numeric_limits<float>::infinity(), 287},
  };
  for (const auto& [v, cell] : cases) EXPECT_EQ(point_cell(v), cell) << v;
}

TEST(PointRule, Choice) {
  std::vector<Detection> ds = {make_detection(0.9f, {0.0f, 0.0f, 0.5f, 0.5f}, 0.9f, 0, 1, 0, 1),
                               make_detection(0.8f, {0.0f, 0.0f, 1.0f, 1.0f}, 0.6f, 0, 1, 0, 1)};
  // Cell (0, 0) lies in both masks, and the first mask, with value 0.9, is the first one above
  // 0.5.
  EXPECT_EQ(pick_point_detection(ds, 0.0f, 0.0f), 0u);   // first mask above 0.5
  EXPECT_EQ(pick_point_detection(ds, 0.5f, 0.5f), 0u);   // no mask: first box, edge included
  EXPECT_EQ(pick_point_detection(ds, 0.75f, 1.0f), 1u);  // only the second box
  // x = 1.5 lies outside both boxes, and its clamped cell 287 lies outside both masks.
  EXPECT_EQ(pick_point_detection(ds, 1.5f, 0.5f), std::nullopt);
  ds[0].mask.resize(5);  // a short mask does not cover the cell
  // Cell 259 (0.9 × 288) lies far past a 5-value mask, which then counts as not covering it. Box 0
  // ends at 0.5, so box 1 wins.
  EXPECT_EQ(pick_point_detection(ds, 0.9f, 0.9f), 1u);
  EXPECT_EQ(pick_point_detection({}, 0.5f, 0.5f), std::nullopt);
}

}  // namespace
}  // namespace spotra
