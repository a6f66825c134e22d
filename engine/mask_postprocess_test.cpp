/*
 * Tests for mask post-processing, which mostly compare bits against a reference. upsample_mask is
 * checked against a per-pixel formula, and upsample_mask_region against slices of the full result.
 * make_cutout is checked for its alpha rounding and crop regions. make_cutout_from_mask and its
 * reusing variant must give exactly the pixels of the two-step path, and box_to_pixels is checked
 * for rounding, clamping and saturation. Seeded random masks and gradient images keep every run
 * identical, so any failure reproduces.
 */
#include "engine/mask_postprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/engine_test_helper.h"

namespace spotra {
namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// A fixed mt19937 seed gives the same mask on every run. The range -0.5..1.5 puts values outside
// 0..1 in play, which upsampling must keep and make_cutout must clamp.
std::vector<float> random_mask(uint32_t seed) {
  std::vector<float> mask(MASK_LEN);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
  for (float& v : mask) v = dist(rng);
  return mask;
}

// upsample_mask written out pixel by pixel as the algorithm reads, to compare against.
std::vector<float> reference_upsample(const std::vector<float>& m, uint32_t width, uint32_t height) {
  std::vector<float> out(size_t{width} * height);
  if (width == 0 || height == 0) return {};
  // The mask-to-image scale per axis. For example, width 576 gives sx = 0.5, so x = 1 maps to fx =
  // 1.5 * 0.5 - 0.5 = 0.25: mask column 0 at weight 0.75 and column 1 at 0.25, as DoublingColumns
  // expects.
  const float sx = 288.0f / static_cast<float>(width);
  const float sy = 288.0f / static_cast<float>(height);
  for (uint32_t y = 0; y < height; ++y) {
    float fy = (static_cast<float>(y) + 0.5f) * sy - 0.5f;
    // Clamping lets edge pixels whose centre falls before the first or after the last mask sample
    // take that sample alone. At width 576, x = 0 gives -0.25, which becomes 0.
    fy = std::min(std::max(fy, 0.0f), 287.0f);
    const int y0 = static_cast<int>(std::floor(fy));
    // Capping at 287 keeps the second row in bounds when fy is 287. Its weight wy is then 0.
    const int y1 = std::min(y0 + 1, 287);
    const float wy = fy - static_cast<float>(y0);
    for (uint32_t x = 0; x < width; ++x) {
      float fx = (static_cast<float>(x) + 0.5f) * sx - 0.5f;
      fx = std::min(std::max(fx, 0.0f), 287.0f);
      const int x0 = static_cast<int>(std::floor(fx));
      const int x1 = std::min(x0 + 1, 287);
      const float wx = fx - static_cast<float>(x0);
      // same_bits compares exact bits, so these products and sums follow a fixed order. Reordering
      // them could change the last bit of a float and fail tests that are otherwise right.
      const float top = m[y0 * 288 + x1] * wx + m[y0 * 288 + x0] * (1.0f - wx);
      const float bottom = m[y1 * 288 + x1] * wx + m[y1 * 288 + x0] * (1.0f - wx);
      out[size_t{y} * width + x] = bottom * wy + top * (1.0f - wy);
    }
  }
  return out;
}

// memcmp instead of == makes a NaN equal to itself and tells -0 from +0. Checking sizes first
// keeps memcmp within both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// At 288 x 288 the scale is 1, so fx = x and wx = wy = 0. Each output is the mask value times 1
// plus a neighbour times 0, which is the same bits for finite values.
TEST(UpsampleMaskTest, SameSizeKeepsTheMask) {
  const std::vector<float> mask = random_mask(1);
  ASSERT_OK_AND_ASSIGN(const std::vector<float> out, upsample_mask(mask, 288, 288));
  EXPECT_TRUE(same_bits(out, mask));
}

// Rows are identical, so the sampled rows only check that vertical blending leaves the column
// values alone. Column 575 maps to 287.25, which is clamped to 287.
TEST(UpsampleMaskTest, DoublingColumns) {
  // Mask column c holds c / 100 in every row; values outside 0..1 stay (column 287: 2.87).
  std::vector<float> mask(MASK_LEN);
  for (size_t i = 0; i < MASK_LEN; ++i) mask[i] = static_cast<float>(i % 288) / 100.0f;
  ASSERT_OK_AND_ASSIGN(const std::vector<float> out, upsample_mask(mask, 576, 576));
  ASSERT_EQ(out.size(), 576u * 576u);
  for (uint32_t y : {0u, 1u, 300u, 575u}) {
    const float* row = &out[size_t{y} * 576];
    EXPECT_EQ(row[0], mask[0]) << "column 0 takes mask column 0 alone";
    EXPECT_EQ(row[1], mask[1] * 0.25f + mask[0] * 0.75f);
    EXPECT_EQ(row[2], mask[1] * 0.75f + mask[0] * 0.25f);
    EXPECT_EQ(row[575], mask[287]) << "the last column takes mask column 287 alone";
    EXPECT_EQ(row[575], 2.87f);
  }
}

// The sizes cover one-pixel axes (width 1 samples only fx = 0.5 * 288 - 0.5 = 143.5) and scales
// that aren't whole numbers. They also include images large enough for the worker threads the
// header mentions.
TEST(UpsampleMaskTest, MatchesThePerPixelFormula) {
  const std::vector<float> mask = random_mask(2);
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},     {1, 500},  {500, 1},     {287, 289},
                                                 {576, 576}, {1000, 3}, {4000, 3000}, {1234, 777}};
  for (const auto& [w, h] : sizes) {
    ASSERT_OK_AND_ASSIGN(const std::vector<float> out, upsample_mask(mask, w, h));
    EXPECT_TRUE(same_bits(out, reference_upsample(mask, w, h))) << w << " x " << h;
  }
}

// A zero width or height is a successful empty result, not an error. A wrong mask length is an
// error that names both counts (82944 is 288 x 288).
TEST(UpsampleMaskTest, EmptySizesAndBadMasks) {
  const std::vector<float> mask = random_mask(3);
  for (const auto& [w, h] : {std::pair{0u, 0u}, {0u, 10u}, {10u, 0u}}) {
    ASSERT_OK_AND_ASSIGN(const std::vector<float> out, upsample_mask(mask, w, h));
    EXPECT_TRUE(out.empty());
  }
  EXPECT_ERROR_TEXT(upsample_mask(std::vector<float>(100), 10, 10), "mask has 100 values, expected 82944");
  EXPECT_ERROR_TEXT(upsample_mask(std::vector<float>(MASK_LEN + 1), 10, 10), "mask has 82945 values, expected 82944");
}

TEST(UpsampleMaskTest, ImpossibleSizeIsAnErrorNotACrash) {
  // 4 x 2^64 / 2 bytes cannot be had on this machine (the allocation is refused, not overcommitted).
  const auto out = upsample_mask(random_mask(4), 0xFFFFFFFFu, 0xFFFFFFFFu);
  // Only failure is checked; which error is returned is left open.
  EXPECT_FALSE(out.ok());
}

// The regions cover the whole image, an interior patch, and one ending exactly at the right border
// (996 + 4 = 1000). They also include one running past both borders, one wholly outside, and the
// last row alone. Pixels outside the image must be +0.0f bit for bit.
TEST(UpsampleMaskRegionTest, RegionsMatchTheFullResult) {
  const std::vector<float> mask = random_mask(5);
  const uint32_t w = 1000, h = 750;
  ASSERT_OK_AND_ASSIGN(const std::vector<float> full, upsample_mask(mask, w, h));
  const CutoutRegion regions[] = {{0, 0, 1000, 750},  {10, 20, 30, 40},  {996, 700, 4, 50},
                                  {990, 740, 20, 20}, {1200, 800, 3, 3}, {0, 749, 1000, 1}};
  for (const CutoutRegion& r : regions) {
    ASSERT_OK_AND_ASSIGN(const std::vector<float> part, upsample_mask_region(mask, w, h, r));
    ASSERT_EQ(part.size(), size_t{r.width} * r.height);
    for (uint32_t y = 0; y < r.height; ++y)
      for (uint32_t x = 0; x < r.width; ++x) {
        const uint32_t sx = r.left + x, sy = r.top + y;
        const float want = (sx < w && sy < h) ? full[size_t{sy} * w + sx] : 0.0f;
        ASSERT_EQ(std::memcmp(&part[size_t{y} * r.width + x], &want, sizeof(float)), 0)
            << "region " << r.left << "," << r.top << " pixel " << x << "," << y;
      }
  }
}

// Channels are x, y and x ^ y truncated to 8 bits. Within a 100 x 100 image a copy shifted by a
// row or column therefore shows up.
RgbImage gradient_image(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
    }
  return image;
}

// 0.5 * 255 = 127.5 is truncated to 127, not rounded to 128.
TEST(MakeCutoutTest, WholeImage) {
  const RgbImage image = gradient_image(100, 50);
  std::vector<float> mask(100 * 50, 1.0f);
  mask[0] = 0.5f;
  mask[1] = 1.2f;
  mask[2] = -0.3f;
  mask[3] = NaN;
  mask[4] = 0.0f;
  ASSERT_OK_AND_ASSIGN(const RgbaImage out, make_cutout(image, mask, std::nullopt));
  ASSERT_EQ(out.width, 100u);
  ASSERT_EQ(out.height, 50u);
  EXPECT_EQ(out.pixels[3], 127);      // 0.5
  EXPECT_EQ(out.pixels[4 + 3], 255);  // 1.2
  EXPECT_EQ(out.pixels[8 + 3], 0);    // -0.3
  EXPECT_EQ(out.pixels[12 + 3], 0);   // NaN
  EXPECT_EQ(out.pixels[16 + 3], 0);   // 0: transparent, colour still copied
  for (size_t p = 0; p < image.pixel_count(); ++p)
    for (int c = 0; c < 3; ++c) ASSERT_EQ(out.pixels[p * 4 + c], image.pixels[p * 3 + c]) << p;
}

// Each case uses a 1 x 1 image with a one-value mask. For example, 0.999 * 255 = 254.745 becomes
// 254, 0.004 * 255 = 1.02 becomes 1, and infinity clamps to 255.
TEST(MakeCutoutTest, AlphaConversion) {
  struct Case {
    float v;
    uint8_t alpha;
  } cases[] = {{0.5f, 127},
               {1.2f, 255},
               {-0.3f, 0},
               {NaN, 0},
               {1.0f, 255},
               {0.999f, 254},
               {0.0f, 0},
               {-0.0f, 0},
               {0.004f, 1},
               {-NaN, 0},
               {std::numeric_limits<float>::infinity(), 255},
               {-std::numeric_limits<float>::infinity(), 0}};
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(const RgbaImage out, make_cutout(gradient_image(1, 1), std::vector<float>{c.v}, std::nullopt));
    EXPECT_EQ(out.pixels[3], c.alpha) << "mask value " << c.v;
  }
}

// The first case shows the padding: 10 - 4 = 6 and (20 + 4) - 6 = 18. Every pixel inside the image
// should have alpha 191, which is 0.75 * 255 = 191.25 truncated.
TEST(MakeCutoutTest, CropRegions) {
  const RgbImage image = gradient_image(100, 100);
  const std::vector<float> mask(100 * 100, 0.75f);
  struct Case {
    PixelBox crop;
    uint32_t left, top, width, height;  // expected source region
  } cases[] = {
      {{10, 10, 20, 20}, 6, 6, 18, 18},    // padded by 4 on each side
      {{0, 0, 100, 100}, 0, 0, 100, 100},  // padding cut at the borders
      {{2, 3, 98, 97}, 0, 0, 100, 100},
      {{50, 60, 50, 60}, 46, 56, 8, 8},                          // empty box: just the padding
      {{30, 30, 10, 10}, 26, 26, 1, 1},                          // reversed box: nothing left, 1 x 1
      {{0xFFFFFFF0u, 0, 0xFFFFFFFFu, 5}, 0xFFFFFFECu, 0, 1, 9},  // right edge near the type's limit
  };
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(const RgbaImage out, make_cutout(image, mask, c.crop));
    ASSERT_EQ(out.width, c.width) << c.crop.left;
    ASSERT_EQ(out.height, c.height) << c.crop.left;
    for (uint32_t y = 0; y < out.height; ++y)
      for (uint32_t x = 0; x < out.width; ++x) {
        const uint8_t* px = &out.pixels[(size_t{y} * out.width + x) * 4];
        // Widening to 64 bits keeps left + x from wrapping in the last case, whose left is
        // 0xFFFFFFEC.
        const uint64_t sx = uint64_t{c.left} + x, sy = uint64_t{c.top} + y;
        if (sx < 100 && sy < 100) {
          const uint8_t* src = &image.pixels[(sy * 100 + sx) * 3];
          ASSERT_TRUE(px[0] == src[0] && px[1] == src[1] && px[2] == src[2] && px[3] == 191) << x << "," << y;
        } else {
          ASSERT_TRUE(px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0) << x << "," << y;
        }
      }
  }
}

// The padded box 196..214 is cut at the border 100, which leaves left past right on both axes.
// Each axis then becomes 1 wide at 196, outside the image, so the single pixel is transparent
// black.
TEST(MakeCutoutTest, CropOutsideTheImageIsOneTransparentPixel) {
  ASSERT_OK_AND_ASSIGN(const RgbaImage out, make_cutout(gradient_image(100, 100), std::vector<float>(10000, 1.0f),
                                                        PixelBox{200, 200, 210, 210}));
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 1u);
  EXPECT_EQ(out.pixels, PixelVector(4, 0));
  // An empty image gives 1 x 1 too.
  ASSERT_OK_AND_ASSIGN(const RgbaImage empty, make_cutout(RgbImage{}, std::vector<float>{}, std::nullopt));
  EXPECT_EQ(empty.width, 1u);
  EXPECT_EQ(empty.pixels, PixelVector(4, 0));
}

// make_cutout_from_mask wants the 288 x 288 mask whatever the image size, so a mask with exactly
// 10 x 10 values is still rejected.
TEST(MakeCutoutTest, WrongSizesAreErrors) {
  const RgbImage image = gradient_image(10, 10);
  EXPECT_ERROR_TEXT(make_cutout(image, std::vector<float>(99), std::nullopt), "mask has 99 values, expected 100");
  RgbImage short_image = image;
  short_image.pixels.pop_back();
  EXPECT_FALSE(make_cutout(short_image, std::vector<float>(100), std::nullopt).ok());
  EXPECT_FALSE(make_cutout_from_mask(image, std::vector<float>(100), std::nullopt).ok());
}

// The crops are none, an interior box, boxes at the bottom-right and top-left corners where
// padding is cut, and a box wholly outside the image.
TEST(MakeCutoutFromMaskTest, SameAsUpsamplingTheWholeMask) {
  const std::vector<float> mask = random_mask(6);
  const RgbImage image = gradient_image(640, 480);
  ASSERT_OK_AND_ASSIGN(const std::vector<float> full, upsample_mask(mask, 640, 480));
  for (std::optional<PixelBox> crop : {std::optional<PixelBox>{}, std::optional{PixelBox{100, 50, 300, 200}},
                                       std::optional{PixelBox{630, 470, 640, 480}}, std::optional{PixelBox{0, 0, 3, 2}},
                                       std::optional{PixelBox{900, 900, 950, 950}}}) {
    ASSERT_OK_AND_ASSIGN(const RgbaImage want, make_cutout(image, full, crop));
    ASSERT_OK_AND_ASSIGN(const RgbaImage got, make_cutout_from_mask(image, mask, crop));
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_TRUE(got.pixels == want.pixels) << (crop ? crop->left : -1);
  }
}

// A cut-out buffer kept from one cut-out to the next: whatever it held before (here a larger
// cut-out, then bytes that no cut-out has), each cut-out comes out as a fresh one, transparent parts
// outside the image included, and a smaller one is built in the same storage.
TEST(MakeCutoutFromMaskTest, AKeptBufferGivesTheSamePixelsAsAFreshOne) {
  const std::vector<float> mask = random_mask(8);
  const RgbImage image = gradient_image(640, 480);
  RgbaImage kept;
  ASSERT_FALSE(make_cutout_from_mask_into(image, mask, std::nullopt, kept).has_value());
  // The first call builds a full 640 x 480 cut-out, the largest in this test. Every later cut-out
  // must fit in this storage, which is checked through data().
  const uint8_t* storage = kept.pixels.data();
  for (std::optional<PixelBox> crop :
       {std::optional{PixelBox{100, 50, 300, 200}}, std::optional{PixelBox{630, 470, 640, 480}},
        std::optional{PixelBox{0, 0, 3, 2}}, std::optional{PixelBox{900, 900, 950, 950}},
        std::optional{PixelBox{0xFFFFFFF0u, 0, 0xFFFFFFFFu, 5}}, std::optional<PixelBox>{}}) {
    // Filling with 0xCD means any byte the call fails to rewrite, such as a transparent pixel
    // outside the image, differs from the fresh cut-out.
    std::fill(kept.pixels.begin(), kept.pixels.end(), uint8_t{0xCD});
    ASSERT_FALSE(make_cutout_from_mask_into(image, mask, crop, kept).has_value());
    ASSERT_OK_AND_ASSIGN(const RgbaImage fresh, make_cutout_from_mask(image, mask, crop));
    EXPECT_EQ(kept.width, fresh.width);
    EXPECT_EQ(kept.height, fresh.height);
    EXPECT_TRUE(kept.pixels == fresh.pixels) << (crop ? crop->left : -1);
    EXPECT_EQ(kept.pixels.data(), storage);
  }
  // Errors come back as a value in the optional. Here the mask has 100 values instead of MASK_LEN.
  EXPECT_TRUE(make_cutout_from_mask_into(image, std::vector<float>(100), std::nullopt, kept).has_value());
}

// Worked cases: 0.25 * 4 = 1 and 0.5 * 3 = 1.5, which rounds to 2. -0.0007 * 640 = -0.448 rounds
// to -0 and clamps to 0. Infinite edges clamp to the full dimension and -infinity to 0. 16777217
// as a float is 16777216.
TEST(BoxToPixelsTest, Examples) {
  struct Case {
    std::array<float, 4> box;
    uint32_t width, height;
    PixelBox want;
  } cases[] = {
      {{0.25f, 0.5f, 0.75f, 1.0f}, 4, 3, {1, 2, 3, 3}},        // 1.5 rounds up to 2
      {{-0.1f, 0.0f, 1.2f, 1.0f}, 4, 3, {0, 0, 4, 3}},         // clamped to the image
      {{0.125f, 0.125f, 0.375f, 0.375f}, 4, 4, {1, 1, 2, 2}},  // 0.5 and 1.5 round away from zero
      {{0.8f, 0.1f, 0.2f, 0.9f}, 10, 10, {8, 1, 2, 9}},        // edges are not reordered
      {{NaN, -NaN, NaN, NaN}, 10, 10, {0, 0, 0, 0}},
      {{-std::numeric_limits<float>::infinity(), 0.0f, std::numeric_limits<float>::infinity(), 2.0f},
       7,
       5,
       {0, 0, 7, 5}},
      {{0.0f, 0.0f, 1.0f, 1.0f}, 0, 0, {0, 0, 0, 0}},
      {{0.0f, 0.0f, 1.0f, 1.0f}, 0xFFFFFFFFu, 0xFFFFFFFFu, {0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {{-0.0007f, -0.002f, 1.0f, 1.0f}, 640, 480, {0, 0, 640, 480}},  // products -0.448 and -0.96
      {{0.35f, 0.0f, 0.0f, 0.0f}, 10, 4, {4, 0, 0, 0}},               // the float product is 3.5 exactly
      {{0.25f, 0.125f, 0.5f, 0.5f}, 10, 4, {3, 1, 5, 2}},
      {{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
       640,
       480,
       {640, 0, 640, 0}},
      {{0.5f, NaN, std::numeric_limits<float>::infinity(), 1.0f}, 0, 0, {0, 0, 0, 0}},
      // above 2^24 the bound is the dimension's float value: one below the width, one above the height
      {{0.0f, 0.0f, 1.0f, 1.0f}, 16777217, 16777219, {0, 0, 16777216, 16777220}},
  };
  for (const Case& c : cases) {
    const PixelBox got = box_to_pixels(c.box, c.width, c.height);
    EXPECT_EQ(got, c.want) << c.box[0] << "," << c.box[1] << "," << c.box[2] << "," << c.box[3] << " in " << c.width
                           << " x " << c.height << ": got " << got.left << "," << got.top << "," << got.right << ","
                           << got.bottom;
  }
}

}  // namespace
}  // namespace spotra
