#include "engine/image_resize.h"

#include <gtest/gtest.h>

#include <random>

#include "engine/engine_test_helper.h"
#include "engine/image_resize_test_helper.h"
#include "engine/input_resize_passes.h"
#include "engine/types.h"

namespace spotra {
namespace {

using testing::random_image;

RgbImage filled(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage image{width, height, {}};
  for (size_t i = 0; i < image.pixel_count(); ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// Value of plane `c` at output row y, column x.
uint8_t at(const std::vector<uint8_t>& planes, int c, uint32_t y, uint32_t x) {
  return planes[c * INPUT_PLANE + size_t{y} * INPUT_SIDE + x];
}

TEST(ImageResizeTest, SameSizeImageIsOnlyReorderedIntoPlanes) {
  const RgbImage image = random_image(INPUT_SIDE, INPUT_SIDE, 7);
  ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(image));
  ASSERT_EQ(planes.size(), INPUT_BYTES);
  for (size_t p = 0; p < INPUT_PLANE; ++p) {
    for (int c = 0; c < 3; ++c) ASSERT_EQ(planes[c * INPUT_PLANE + p], image.pixels[p * 3 + c]) << p << "/" << c;
  }
}

TEST(ImageResizeTest, EmptyImagesGiveBlack) {
  for (const auto& [w, h] : {std::pair{0u, 0u}, {0u, 5u}, {5u, 0u}}) {
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(RgbImage{w, h, {}}));
    EXPECT_EQ(planes, std::vector<uint8_t>(INPUT_BYTES, 0)) << w << " x " << h;
  }
}

TEST(ImageResizeTest, WritingIntoAKeptBufferOverwritesEveryByte) {
  // The engine keeps its input buffer between calls; what the last image left there must not
  // show through, whatever the next image is.
  for (const RgbImage& image : {random_image(INPUT_SIDE, INPUT_SIDE, 3), random_image(640, 480, 4),
                                random_image(2100, 1500, 5), RgbImage{0, 7, {}}}) {
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> fresh, resize_to_input_planes(image));
    std::vector<uint8_t> kept(INPUT_BYTES, 0xAB);
    ASSERT_FALSE(write_input_planes(image, kept).has_value());
    EXPECT_EQ(kept, fresh) << image.width << " x " << image.height;
  }
  std::vector<uint8_t> short_buffer(INPUT_BYTES - 1);
  EXPECT_TRUE(write_input_planes(random_image(4, 4, 1), short_buffer).has_value());
}

TEST(ImageResizeTest, OnePixelFillsTheInput) {
  ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(filled(1, 1, 10, 200, 255)));
  for (int c = 0; c < 3; ++c) {
    const uint8_t want = std::array<uint8_t, 3>{10, 200, 255}[c];
    EXPECT_EQ(std::count(planes.begin() + c * INPUT_PLANE, planes.begin() + (c + 1) * INPUT_PLANE, want),
              static_cast<std::ptrdiff_t>(INPUT_PLANE))
        << "plane " << c;
  }
}

TEST(ImageResizeTest, HalvingKeepsRowsAndMixesColumns) {
  // 2016 x 1008: rows stay, column o mixes source columns 2o - 1 .. 2o + 2.
  RgbImage image = filled(2016, 1008, 0, 0, 0);
  auto set_column = [&](uint32_t x, uint8_t red, uint8_t green) {
    for (uint32_t y = 0; y < image.height; ++y) {
      image.pixels[(size_t{y} * 2016 + x) * 3] = red;
      image.pixels[(size_t{y} * 2016 + x) * 3 + 1] = green;
    }
  };
  set_column(0, 255, 0);     // column 0 of the output: 3/7 x 255 = 109.3
  set_column(10, 170, 168);  // red: 0, 170, 170, 0 -> 127.5; green: 2, 168, 168, 2 -> 126.5
  set_column(11, 170, 168);
  set_column(9, 0, 2);
  set_column(12, 0, 2);
  image.pixels[(size_t{700} * 2016 + 800) * 3 + 2] = 240;  // one blue pixel: only row 700 sees it
  ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(image));
  for (uint32_t y : {0u, 300u, 1007u}) {
    EXPECT_EQ(at(planes, 0, y, 0), 109);
    EXPECT_EQ(at(planes, 0, y, 5), 128) << "127.5 rounds up";
    EXPECT_EQ(at(planes, 1, y, 5), 127) << "126.5 rounds away from zero";
    EXPECT_EQ(at(planes, 0, y, 4), 21);  // 170 / 8 = 21.25
  }
  EXPECT_EQ(at(planes, 2, 700, 400), 90);  // source columns 799 .. 802: 240 x 3/8
  EXPECT_EQ(at(planes, 2, 700, 399), 30);  // source columns 797 .. 800: 240 x 1/8
  EXPECT_EQ(at(planes, 2, 700, 401), 0);   // source columns 801 .. 804
  EXPECT_EQ(at(planes, 2, 699, 400), 0);
  EXPECT_EQ(at(planes, 2, 701, 400), 0);
}

// The fast resize gives the straightforward two-pass algorithm's bytes exactly.
TEST(ImageResizeTest, MatchesTheStraightforwardAlgorithm) {
  // 11000 x 3: rows worked through in two blocks of columns.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},      {2, 3},       {3, 1},       {1008, 500},
                                                 {500, 1008}, {2016, 1008}, {1009, 1007}, {3000, 17},
                                                 {17, 3000},  {4000, 3000}, {11000, 3}};
  uint32_t seed = 1;
  for (const auto& [w, h] : sizes) {
    const RgbImage image = random_image(w, h, seed++);
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(image));
    const std::vector<uint8_t> want = testing::reference_planes(image);
    ASSERT_EQ(planes.size(), want.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (planes[i] != want[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << w << " x " << h << ": first difference at byte " << first;
  }
}

// Very wide, short images take the two passes the other way round, with exactly the arithmetic of
// the algorithm on the image turned on its side; their cost follows their pixels, not the width
// times the 1008 output rows. Strips as tall as the input, and anything up to 66,000 pixels wide,
// keep the vertical-first order (above).
TEST(ImageResizeTest, WideShortImagesMatchTheAlgorithmTurnedOnItsSide) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{300000, 1}, {300000, 3}, {100000, 5}, {150000, 200}, {1000000, 2}};
  uint32_t seed = 70;
  for (const auto& [w, h] : sizes) {
    const RgbImage image = random_image(w, h, seed++);
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(image));
    const std::vector<uint8_t> want = testing::reference_planes_across_first(image);
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i)
      if (planes[i] != want[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << w << " x " << h << ": first difference at byte " << first;
  }
  // One source row: a single vertical tap of weight 1 changes nothing, so both orders agree. The
  // narrowest such strip that takes the other order: the vertical-first reference holds width x 1008
  // pixels of four floats.
  const RgbImage strip = random_image(90000, 1, 80);
  ASSERT_TRUE(plan_input_resize(strip.width, strip.height).across_first);
  EXPECT_EQ(resize_to_input_planes(strip).value(), testing::reference_planes(strip));
}

TEST(ImageResizeTest, OnlyVeryWideShortImagesTakeTheOtherOrder) {
  const struct {
    uint32_t width, height;
    bool across_first;
  } cases[] = {
      {4000, 3000, false},   {1, 1, false},         {60000, 1, false},    {20000, 40, false},
      {400000, 1007, false}, {1, 100000000, false}, {70000, 1, false},    {90000, 1, true},
      {300000, 3, true},     {150000, 200, true},   {100000000, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_input_resize(c.width, c.height).across_first, c.across_first) << c.width << " x " << c.height;
  }
}

TEST(ImageResizeTest, SmoothImagesMatchTooWhereRoundingIsClose) {
  // Gradients put many channel sums near halves, where any change of arithmetic would show.
  for (const auto& [w, h] : {std::pair{1500u, 999u}, {640u, 480u}, {2017u, 1009u}}) {
    RgbImage image{w, h, PixelVector(size_t{w} * h * 3)};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &image.pixels[(size_t{y} * w + x) * 3];
        p[0] = static_cast<uint8_t>(x * 255 / w);
        p[1] = static_cast<uint8_t>((x + y) % 256);
        p[2] = static_cast<uint8_t>(y % 3 == 0 ? 255 : 0);
      }
    ASSERT_OK_AND_ASSIGN(const std::vector<uint8_t> planes, resize_to_input_planes(image));
    EXPECT_TRUE(planes == testing::reference_planes(image)) << w << " x " << h;
  }
}

TEST(ImageResizeTest, PixelBufferOfTheWrongSizeIsAnError) {
  RgbImage image = random_image(10, 10, 3);
  image.pixels.pop_back();
  EXPECT_ERROR_TEXT(resize_to_input_planes(image), "image has 299 bytes, expected 100 x 3");
  image.pixels.resize(400);
  EXPECT_FALSE(resize_to_input_planes(image).ok());
}

}  // namespace
}  // namespace spotra
