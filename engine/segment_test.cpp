// Image encoding and prompted segmentation end to end on the generated stand-in models, whose
// outputs follow simple rules (engine/testdata/make_test_models.py):
//   backbone_fpn_2 = the per-channel means of the encoder input;
//   N = the number of prompt tokens; score i = 0.5 x mean red / 255 + 0.5 x (token i mod 100) / 100;
//   every box = the prompt box's corners, or (0.25, 0.25, 0.75, 0.75) without a box;
//   every mask = 1 on the 288 x 288 cells whose centres lie in the box.
#include <onnxruntime_cxx_api.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numeric>

#include "common/path_util.h"
#include "engine/engine_test_helper.h"
#include "engine/segment_engine.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// Root of the test model folders, taken from the SPOTRA_TEST_MODELS macro and converted from
// UTF-8. Each test picks a subfolder such as "fp16", "empty" or "no_masks" by name.
const fs::path MODELS = path_from_utf8(SPOTRA_TEST_MODELS);

// Builds a width x height image of one colour with interleaved r, g, b bytes; for example,
// solid(2, 1, 10, 20, 30) gives {10, 20, 30, 10, 20, 30}. The reserve lets the pixel_count inserts
// share one allocation, and a 0 x 0 image keeps its pixels empty.
RgbImage solid(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage image{width, height, {}};
  image.pixels.reserve(image.pixel_count() * 3);
  for (size_t i = 0; i < image.pixel_count(); ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// Copies a float tensor's elements out for comparison. Ort::UnownedValue wraps the pointer without
// owning it, so the SharedTensor still frees the value. The element count is the product of the
// tensor's shape.
std::vector<float> tensor_values(const SharedTensor& t) {
  Ort::UnownedValue v(t.get());
  const float* data = v.GetTensorData<float>();
  return std::vector<float>(data, data + v.GetTensorTypeAndShapeInfo().GetElementCount());
}

// Expected score under the test models' rule. For example, token 736 on black gives 0.5 x 36 / 100
// = 0.18, and token 7195 on pure red gives 0.5 + 0.5 x 95 / 100 = 0.975.
float score_of(int token, float mean_red = 0.0f) { return 0.5f * mean_red / 255.0f + 0.5f * (token % 100) / 100.0f; }

// Counts the set cells, since these masks hold only 0 and 1; a mask with every cell set sums to
// MASK_LEN.
float mask_sum(const Detection& d) { return std::accumulate(d.mask.begin(), d.mask.end(), 0.0f); }

// Each test starts from a freshly loaded fp16 CPU engine and the features of a 40 x 30 black
// image, so scores on black_ come from the tokens alone.
class SegmentTest : public ::testing::Test {
 protected:
  static EngineResult<SegmentEngine> load(const char* folder) {
    return SegmentEngine::load(MODELS / folder, true, Device::Cpu);
  }

  void SetUp() override {
    auto engine = load("fp16");
    ASSERT_OK(engine);
    // engine_ is an optional because a SegmentEngine only exists after load succeeds. If the
    // ASSERT above fails, gtest skips the test body.
    engine_.emplace(std::move(engine).value());
    auto features = engine_->encode_image(solid(40, 30, 0, 0, 0));  // black: scores are the token part alone
    ASSERT_OK(features);
    black_ = std::move(features).value();
  }

  // Segments black_ and returns the scores in the engine's order. On failure it records a
  // non-fatal failure and returns an empty list, so a caller's size check fails as well.
  std::vector<float> scores(const Prompt& prompt) {
    auto found = engine_->segment(black_, prompt);
    EXPECT_OK(found);
    std::vector<float> out;
    if (found.ok())
      for (const Detection& d : *found) out.push_back(d.score);
    return out;
  }

  std::optional<SegmentEngine> engine_;
  ImageFeatures black_;
};

// The features report the original 300 x 200 size, not the encoder's 1008 x 1008. The means 10,
// 20, 30 show the planes in R, G, B order.
TEST_F(SegmentTest, EncodeKeepsSizeAndPlaneOrder) {
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine_->encode_image(solid(300, 200, 10, 20, 30)));
  EXPECT_EQ(f.width, 300u);
  EXPECT_EQ(f.height, 200u);
  EXPECT_THAT(tensor_values(f.backbone_fpn_2), ElementsAre(10.0f, 20.0f, 30.0f));
  EXPECT_THAT(tensor_values(f.vision_pos_enc_2), ElementsAre(0.25f, 0.25f, 0.25f));
  EXPECT_EQ(tensor_values(f.backbone_fpn_0).size(), 48u);
  EXPECT_EQ(tensor_values(f.backbone_fpn_1).size(), 12u);
}

TEST_F(SegmentTest, EmptyImageIsEncodedAsBlack) {
  // After a coloured image: the input buffer the engine keeps must not show through.
  ASSERT_OK(engine_->encode_image(solid(1008, 1008, 200, 100, 50)));
  // RgbImage{} has no pixels, so the encoder must receive zeros instead of the 200, 100, 50 left
  // in the kept buffer, and the size is 0 x 0.
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine_->encode_image(RgbImage{}));
  EXPECT_EQ(f.width, 0u);
  EXPECT_EQ(f.height, 0u);
  EXPECT_THAT(tensor_values(f.backbone_fpn_2), ElementsAre(0.0f, 0.0f, 0.0f));
}

TEST_F(SegmentTest, EncodeRowsGivesTheWholeImagesFeaturesAndItsSize) {
  const RgbImage image = solid(300, 200, 10, 20, 30);
  // Follows the sink's protocol: start with the size, copy each row into the buffer that rows(y,
  // 1) returns, then finish. Each row is width x 3 bytes, 900 here.
  auto hand_rows = [&](RgbRowSink& sink) {
    sink.start(image.width, image.height);
    const size_t stride = size_t{image.width} * 3;
    for (uint32_t y = 0; y < image.height; ++y) {
      std::memcpy(sink.rows(y, 1), image.pixels.data() + y * stride, stride);
    }
    sink.finish();
    return Status();
  };
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine_->encode_rows(hand_rows));
  EXPECT_EQ(f.width, 300u);
  EXPECT_EQ(f.height, 200u);
  EXPECT_THAT(tensor_values(f.backbone_fpn_2), ElementsAre(10.0f, 20.0f, 30.0f));

  // A reader that fails, or stops before the last row, encodes nothing; the engine stays usable.
  EXPECT_ERROR_TEXT(engine_->encode_rows([](RgbRowSink&) { return Status::error("JPEG: bad data"); }),
                    "JPEG: bad data");
  // Only rows 0 and 1 of 4 arrive, and the reader still returns success without finish(). The
  // engine itself notices the missing rows.
  EXPECT_ERROR_TEXT(engine_->encode_rows([](RgbRowSink& sink) {
    sink.start(4, 4);
    sink.rows(0, 2);
    return Status();
  }),
                    "the image's rows did not all arrive");
  // The two failures dropped the streamed resize's buffers. This call builds them again and must
  // give the same means.
  ASSERT_OK_AND_ASSIGN(const ImageFeatures again, engine_->encode_rows(hand_rows));
  EXPECT_THAT(tensor_values(again.backbone_fpn_2), ElementsAre(10.0f, 20.0f, 30.0f));
}

TEST_F(SegmentTest, BadImageBufferFailsAndEngineStaysUsable) {
  RgbImage image = solid(4, 4, 1, 2, 3);
  // Five bytes instead of 4 x 4 x 3 = 48. The encode is refused, and the next call with a correct
  // image shows the failure left the engine usable.
  image.pixels.resize(5);
  EXPECT_FALSE(engine_->encode_image(image).ok());
  EXPECT_OK(engine_->encode_image(solid(4, 4, 1, 2, 3)));
}

// The no_fpn1 encoder lacks the backbone_fpn_1 output. Calling twice checks that the failure
// repeats the same way instead of leaving state behind.
TEST(EncodeFailureTest, MissingEncoderOutputIsNamed) {
  ASSERT_OK_AND_ASSIGN(SegmentEngine engine, SegmentEngine::load(MODELS / "no_fpn1", true, Device::Cpu));
  EXPECT_ERROR_TEXT(engine.encode_image(solid(8, 8, 1, 1, 1)), "encoder output backbone_fpn_1 missing");
  EXPECT_ERROR_TEXT(engine.encode_image(solid(8, 8, 1, 1, 1)), "encoder output backbone_fpn_1 missing");
}

TEST_F(SegmentTest, TextPromptFindsOneInstancePerTokenSortedByScore) {
  // "a red car" = 320 736 1615: scores 0.10, 0.18, 0.075 in decoder order.
  ASSERT_OK_AND_ASSIGN(const std::vector<Detection> found, engine_->segment(black_, Prompt::text_prompt("a red car")));
  // Tokens 320, 736 and 1615 keep 20, 36 and 15 after mod 100, so the sorted order is 736, 320,
  // 1615.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_THAT((std::vector<float>{found[0].score, found[1].score, found[2].score}),
              Pointwise(FloatNear(1e-6f), {score_of(736), score_of(320), score_of(1615)}));
  for (const Detection& d : found) {
    ASSERT_EQ(d.mask.size(), MASK_LEN);
    EXPECT_THAT(d.bbox, ElementsAre(0.25f, 0.25f, 0.75f, 0.75f));  // no box: the model's default
    // A cell i is set when its centre (i + 0.5) / 288 lies in [0.25, 0.75].
    EXPECT_EQ(mask_sum(d), 144.0f * 144.0f);                       // cells 72 .. 215 in each direction
    EXPECT_EQ(d.mask[72 * MASK_SIDE + 72], 1.0f);
    EXPECT_EQ(d.mask[71 * MASK_SIDE + 72], 0.0f);
  }
}

TEST_F(SegmentTest, ScoresFollowTheImage) {
  ASSERT_OK_AND_ASSIGN(const ImageFeatures red, engine_->encode_image(solid(50, 70, 255, 0, 0)));
  ASSERT_OK_AND_ASSIGN(const std::vector<Detection> found, engine_->segment(red, Prompt::text_prompt("visual")));
  ASSERT_EQ(found.size(), 1u);
  // 0.5 + 0.475; the model's float mean over a million pixels is off by a little.
  EXPECT_NEAR(found[0].score, score_of(7195, 255.0f), 2e-3f);
}

TEST_F(SegmentTest, BoxPromptUsesVisualAndTheBox) {
  // Box (centre 0.5, 0.25, size 0.5 x 0.5): corners 0.25, 0, 0.75, 0.5; "visual" is one token, 7195.
  ASSERT_OK_AND_ASSIGN(const std::vector<Detection> found,
                       engine_->segment(black_, Prompt::box_prompt({0.5f, 0.25f, 0.5f, 0.5f})));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found[0].score, score_of(7195), 1e-6f);
  // The centre-and-size box comes back as corners x0, y0, x1, y1.
  EXPECT_THAT(found[0].bbox, ElementsAre(0.25f, 0.0f, 0.75f, 0.5f));
  EXPECT_EQ(mask_sum(found[0]), 144.0f * 144.0f);
  // Row 0 is inside because the box's top is 0. Row 144 has its centre at 144.5 / 288, about
  // 0.502, which is past 0.5, so the set rows are 0 to 143.
  EXPECT_EQ(found[0].mask[0 * MASK_SIDE + 72], 1.0f);
  EXPECT_EQ(found[0].mask[144 * MASK_SIDE + 72], 0.0f);
}

// A box of size 1 x 1 centred at 0.5 covers the whole image: its corners are 0, 0, 1, 1 and every
// cell is set. The scores still come from the three text tokens, with 736 first.
TEST_F(SegmentTest, TextAndBoxPromptUsesBoth) {
  ASSERT_OK_AND_ASSIGN(const std::vector<Detection> found,
                       engine_->segment(black_, Prompt::text_and_box("a red car", {0.5f, 0.5f, 1.0f, 1.0f})));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NEAR(found[0].score, score_of(736), 1e-6f);
  for (const Detection& d : found) {
    EXPECT_THAT(d.bbox, ElementsAre(0.0f, 0.0f, 1.0f, 1.0f));
    EXPECT_EQ(mask_sum(d), float(MASK_LEN));
  }
}

// Walks the cache's keys. The same text on another image adds nothing, a change of case adds an
// entry, and a box prompt adds one that a later "visual" text then reuses.
TEST_F(SegmentTest, TextCacheIsKeyedByTheExactText) {
  ASSERT_OK_AND_ASSIGN(const ImageFeatures other, engine_->encode_image(solid(9, 9, 100, 0, 0)));
  EXPECT_EQ(engine_->text_cache_size(), 0u);
  EXPECT_EQ(scores(Prompt::text_prompt("a red car")).size(), 3u);
  EXPECT_EQ(engine_->text_cache_size(), 1u);
  EXPECT_OK(engine_->segment(other, Prompt::text_prompt("a red car")));  // another image: decoder only
  EXPECT_EQ(engine_->text_cache_size(), 1u);
  EXPECT_EQ(scores(Prompt::text_prompt("A red car")).size(), 3u);  // other case: a new entry
  EXPECT_EQ(engine_->text_cache_size(), 2u);
  EXPECT_EQ(scores(Prompt::box_prompt({0.5f, 0.5f, 0.2f, 0.2f})).size(), 1u);
  EXPECT_EQ(engine_->text_cache_size(), 3u);
  EXPECT_EQ(scores(Prompt::text_prompt("visual")).size(), 1u);  // shares the box prompts' entry
  EXPECT_EQ(engine_->text_cache_size(), 3u);
}

TEST_F(SegmentTest, PromptTokenCounts) {
  EXPECT_TRUE(scores(Prompt::text_prompt("")).empty());  // start and end ids only: nothing found
  // 36 tokens: only the first 30 reach the language encoder ("a".."z" = 320..345, "0".."3" = 271..274).
  const std::vector<float> s =
      scores(Prompt::text_prompt("a b c d e f g h i j k l m n o p q r s t u v w x y z 0 1 2 3 4 5 6 7 8 9"));
  // Sorted, the four digits' scores 74..71 come first, then "z" = 45 at index 4, and "a" = 20
  // comes last.
  ASSERT_EQ(s.size(), 30u);
  EXPECT_NEAR(s.front(), score_of(274), 1e-6f);  // "3": 74
  EXPECT_NEAR(s[4], score_of(345), 1e-6f);       // "z": 45
  EXPECT_NEAR(s.back(), score_of(320), 1e-6f);   // "a": 20
}

// The "empty" decoder yields no instances. segment returns an empty list, not an error.
TEST_F(SegmentTest, DecoderThatFindsNothingGivesAnEmptyList) {
  ASSERT_OK_AND_ASSIGN(SegmentEngine engine, SegmentEngine::load(MODELS / "empty", true, Device::Cpu));
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine.encode_image(solid(5, 5, 9, 9, 9)));
  ASSERT_OK_AND_ASSIGN(const std::vector<Detection> found, engine.segment(f, Prompt::text_prompt("a red car")));
  EXPECT_TRUE(found.empty());
}

// The language encoder lacks text_memory, so no features are formed and nothing enters the cache.
TEST(SegmentFailureTest, MissingLanguageOutput) {
  ASSERT_OK_AND_ASSIGN(SegmentEngine engine, SegmentEngine::load(MODELS / "no_text_memory", true, Device::Cpu));
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine.encode_image(solid(5, 5, 9, 9, 9)));
  EXPECT_ERROR_TEXT(engine.segment(f, Prompt::text_prompt("car")), "language output text_memory missing");
  EXPECT_EQ(engine.text_cache_size(), 0u);
}

// Here the language encoder succeeds and its entry stays after the decoder fails. The second call
// reuses the entry, fails the same way, and the count stays 1.
TEST(SegmentFailureTest, MissingDecoderOutputFailsAndKeepsTheTextEntry) {
  ASSERT_OK_AND_ASSIGN(SegmentEngine engine, SegmentEngine::load(MODELS / "no_masks", true, Device::Cpu));
  ASSERT_OK_AND_ASSIGN(const ImageFeatures f, engine.encode_image(solid(5, 5, 9, 9, 9)));
  EXPECT_ERROR_TEXT(engine.segment(f, Prompt::text_prompt("car")), "decoder output masks missing");
  EXPECT_EQ(engine.text_cache_size(), 1u);  // the language encoder's result is kept
  EXPECT_ERROR_TEXT(engine.segment(f, Prompt::text_prompt("car")), "decoder output masks missing");
  EXPECT_EQ(engine.text_cache_size(), 1u);
}

// Default features are refused with their own message, and the same engine then segments black_
// normally.
TEST_F(SegmentTest, EmptyFeaturesAreRefused) {
  EXPECT_ERROR_TEXT(engine_->segment(ImageFeatures{}, Prompt::text_prompt("car")), "image features are empty");
  EXPECT_EQ(scores(Prompt::text_prompt("car")).size(), 1u);
}

// sort_detections: stable, highest first, IEEE 754 total order.
std::vector<Detection> with_scores(std::initializer_list<float> scores) {
  // Stores each detection's input position in bbox[0], so the order after sorting can be read back
  // by order_of.
  std::vector<Detection> out;
  int i = 0;
  for (float s : scores) {
    Detection d;
    d.score = s;
    d.bbox = {static_cast<float>(i++), 0, 0, 0};  // remembers the decoder order
    out.push_back(d);
  }
  return out;
}

std::vector<int> order_of(const std::vector<Detection>& d) {
  std::vector<int> out;
  for (const Detection& x : d) out.push_back(static_cast<int>(x.bbox[0]));
  return out;
}

// In the total order, +NaN lies above +inf and -NaN below -inf. So {0.2, -nan, nan, inf, -inf, -1}
// sorts to positions 2, 3, 0, 5, 4, 1.
TEST(SortDetectionsTest, Orders) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::initializer_list<float> scores;
    std::vector<int> want;  // decoder positions, best first
  } cases[] = {
      {{0.3f, 0.9f, 0.3f}, {1, 0, 2}},  // ties keep decoder order
      {{0.5f, 0.5f, 0.5f, 0.5f}, {0, 1, 2, 3}},
      {{-0.0f, 0.0f, -0.0f}, {1, 0, 2}},                          // +0 before -0
      {{0.2f, -nan, nan, inf, -inf, -1.0f}, {2, 3, 0, 5, 4, 1}},  // +NaN first, -NaN last
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Detection> d = with_scores(c.scores);
    sort_detections(d);
    EXPECT_EQ(order_of(d), c.want);
  }
  // A long list (merge-based path of some sorts): stable as well.
  std::vector<Detection> many;
  // This builds 100 detections whose scores repeat 0, 1, 2. After the sort, the scores must never
  // rise, and equal scores must keep increasing input positions.
  for (int i = 0; i < 100; ++i) {
    Detection d;
    d.score = static_cast<float>(i % 3);
    d.bbox = {static_cast<float>(i), 0, 0, 0};
    many.push_back(d);
  }
  sort_detections(many);
  for (size_t i = 1; i < many.size(); ++i) {
    ASSERT_GE(many[i - 1].score, many[i].score);
    if (many[i - 1].score == many[i].score) {
      ASSERT_LT(many[i - 1].bbox[0], many[i].bbox[0]);
    }
  }
}

}  // namespace
}  // namespace spotra
