#include "common/preview_resize.h"
#include "common/triangle_filter.h"

#include <gtest/gtest.h>

#include <random>

namespace spotra {
namespace {

TEST(PreviewSizeTest, SizeRule) {
  struct Case {
    uint32_t w, h, want_w, want_h;
  };
  const Case cases[] = {
      {2400, 1600, 2400, 1600},                           // fits: unchanged
      {2401, 1000, 2400, 999},  {4321, 1000, 2399, 555},  // 32-bit s * 4321 falls just below 2400
      {1000, 4321, 555, 2399},  {1, 5000, 1, 2400},       // a side that scales to 0 becomes 1
      {5000, 1, 2400, 1},       {4000, 3000, 2400, 1800}, {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto [w, h] = preview_size(c.w, c.h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
}

RgbImage row_image(std::vector<uint8_t> values) {
  RgbImage img;
  img.width = static_cast<uint32_t>(values.size());
  img.height = 1;
  for (uint8_t v : values) img.pixels.insert(img.pixels.end(), {v, v, v});
  return img;
}

// Hand-computed triangle weights: 4 -> 2 has ratio 2, support 2; output 0 takes sources 0, 1, 2 with
// weights 0.75, 0.75, 0.25 (normalised by 1.75), output 1 takes 1, 2, 3 with 0.25, 0.75, 0.75.
TEST(ResizeTriangleTest, MatchesHandComputedWeights) {
  struct Case {
    std::vector<uint8_t> src;
    uint32_t width;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {{0, 100, 200, 255}, 2, {71, 209}},  // (100*.75 + 200*.25)/1.75 = 71.4; 366.25/1.75 = 209.3
      {{10, 20, 30, 40, 50, 60}, 3, {17, 35, 53}},
      {{0, 255}, 4, {0, 64, 191, 255}},       // upscaling: plain linear interpolation
      {{9, 9, 9, 9, 9, 9, 9}, 3, {9, 9, 9}},  // a flat row stays flat
  };
  for (const auto& c : cases) {
    auto out = resize_triangle(row_image(c.src), c.width, 1, 1);
    ASSERT_EQ(out.width, c.width);
    ASSERT_EQ(out.height, 1u);
    std::vector<uint8_t> got;
    for (uint32_t x = 0; x < c.width; ++x) got.push_back(out.pixels[x * 3]);
    EXPECT_EQ(got, c.want) << "source size " << c.src.size();
  }
  // Along the columns the same weights apply.
  RgbImage col = row_image({0, 100, 200, 255});
  col.height = 4;
  col.width = 1;
  auto out = resize_triangle(col, 1, 2, 1);
  EXPECT_EQ(out.pixels[0], 71);
  EXPECT_EQ(out.pixels[3], 209);
}

TEST(ResizeTriangleTest, ThreadCountDoesNotChangeTheResult) {
  RgbImage src;
  src.width = 1531;
  src.height = 977;
  src.pixels.resize(src.pixel_count() * 3);
  std::mt19937 rng(7);
  for (auto& p : src.pixels) p = static_cast<uint8_t>(rng());
  const auto one = resize_triangle(src, 641, 409, 1);
  const auto many = resize_triangle(src, 641, 409, 8);
  EXPECT_TRUE(one.pixels == many.pixels);
  // Same size is a copy.
  EXPECT_TRUE(resize_triangle(src, src.width, src.height).pixels == src.pixels);
}

// Every channel is resized on its own: an RGB or RGBA resize equals three or four grey resizes
// (the grey path is plain scalar code, the colour paths use vector registers).
TEST(ResizeTriangleTest, ChannelsAreIndependentAndMatchTheGreyPath) {
  std::mt19937 rng(11);
  RgbaImage src;
  src.width = 357;
  src.height = 211;
  src.pixels.resize(src.pixel_count() * 4);
  for (auto& p : src.pixels) p = static_cast<uint8_t>(rng());
  RgbImage rgb;
  rgb.width = src.width;
  rgb.height = src.height;
  for (size_t i = 0; i < src.pixel_count(); ++i)
    rgb.pixels.insert(rgb.pixels.end(), &src.pixels[i * 4], &src.pixels[i * 4 + 3]);
  for (auto [w, h] : {std::pair{100u, 61u}, std::pair{356u, 210u}, std::pair{500u, 300u}, std::pair{7u, 1u}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const auto rgba_out = resize_triangle(src, w, h, 2);
    const auto rgb_out = resize_triangle(rgb, w, h, 2);
    for (int c = 0; c < 4; ++c) {
      GrayImage plane;
      plane.width = src.width;
      plane.height = src.height;
      for (size_t i = 0; i < src.pixel_count(); ++i) plane.pixels.push_back(src.pixels[i * 4 + c]);
      const auto out = resize_triangle(plane, w, h, 1);
      for (size_t i = 0; i < out.pixel_count(); ++i) {
        ASSERT_EQ(rgba_out.pixels[i * 4 + c], out.pixels[i]) << "RGBA channel " << c << " pixel " << i;
        if (c < 3) {
          ASSERT_EQ(rgb_out.pixels[i * 3 + c], out.pixels[i]) << "RGB channel " << c << " pixel " << i;
        }
      }
    }
  }
}

// Rows far wider than a block of column sums (and, at 3,000,000 pixels, wider than a table of
// weights is kept for) give what the filter's sum gives, computed here straight from the taps.
TEST(ResizeTriangleTest, VeryWideRowsGiveTheFiltersSums) {
  for (const uint32_t width : {50000u, 3000000u}) {
    RgbImage src{width, 1, PixelVector(size_t{width} * 3)};
    std::mt19937 rng(width);
    for (auto& p : src.pixels) p = static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 128);
    const auto [w, h] = preview_size(src.width, src.height);
    ASSERT_EQ(h, 1u);
    const RgbImage out = resize_triangle(src, w, h);
    const TriangleTaps taps = triangle_taps(width, w);
    size_t differ = 0;
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float* wt = taps.weights.data() + taps.offset[x];
        // One source row: its column pass is each value times a weight of 1.
        float t = static_cast<float>(src.pixels[size_t{taps.first[x]} * 3 + c]) * wt[0];
        for (uint32_t k = 1; k < taps.count[x]; ++k) {
          t = t + static_cast<float>(src.pixels[(size_t{taps.first[x]} + k) * 3 + c]) * wt[k];
        }
        differ += out.pixels[size_t{x} * 3 + c] != triangle_to_byte(t);
      }
    }
    EXPECT_EQ(differ, 0u) << width;
  }
}

TEST(MakePreviewTest, ScalesOnlyWhenTheLongerSideExceedsTheMaximum) {
  RgbImage small;
  small.width = 300;
  small.height = 200;
  small.pixels.assign(small.pixel_count() * 3, 77);
  auto same = make_preview(small, 300);
  EXPECT_EQ(same.width, 300u);
  auto reduced = make_preview(small, 150);
  EXPECT_EQ(reduced.width, 150u);
  EXPECT_EQ(reduced.height, 100u);
  for (uint8_t v : reduced.pixels) ASSERT_EQ(v, 77);
}

}  // namespace
}  // namespace spotra
