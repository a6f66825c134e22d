/*
 * Checks mask_to_png and masks_to_png by turning their text back into bytes. decode_mask_png
 * undoes the Base64, checks the PNG header's bit depth and colour type, decodes with the image
 * codecs and keeps one byte per pixel. The tests cover the byte conversion of edge values, row
 * order, extra and missing values, and whether parallel encoding keeps detection order.
 */
#include "desktop/worker/mask_png.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/base64.h"
#include "common/image_codecs.h"
#include "common/testing/status_matchers.h"

namespace spotra {
namespace {

// Decodes a maskPng text back to its 288 x 288 grey bytes, checking the PNG header on the way.
std::vector<uint8_t> decode_mask_png(const std::string& text) {
  auto png = base64_decode(text);
  EXPECT_OK(png);
  if (!png.ok()) return {};
  // The 8-byte signature, the IHDR length and type, and the 4-byte width and height come first, so
  // bit depth sits at byte 24 and colour type at byte 25; 26 bytes are needed to read both.
  EXPECT_GE(png->size(), 26u);
  EXPECT_EQ(png->at(24), 8) << "bit depth";
  EXPECT_EQ(png->at(25), 0) << "colour type grey";
  auto image = decode_image(*png, ImageFormat::kPng);
  EXPECT_OK(image);
  if (!image.ok()) return {};
  EXPECT_EQ(image->width, MASK_SIDE);
  EXPECT_EQ(image->height, MASK_SIDE);
  std::vector<uint8_t> gray(MASK_LEN);
  // The decoded image has three bytes per pixel here, and the first of each triple is taken as the
  // grey value.
  for (size_t i = 0; i < MASK_LEN; ++i) gray[i] = image->pixels[i * 3];
  return gray;
}

TEST(MaskToPng, ValuesBecomeTruncatedClampedBytes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::pair<float, uint8_t> cases[] = {
      {1.0f, 255}, {0.999f, 254}, {0.5f, 127}, {0.0f, 0},  {1.2f, 255},     {-0.3f, 0},
      {nan, 0},    {inf, 255},    {-inf, 0},   {1e-9f, 0}, {0.0039216f, 1}, {-0.0f, 0},
  };
  std::vector<float> mask(MASK_LEN, 0.25f);
  // Cases sit 1000 apart at 7, 1007, up to 11007, clear of the checked positions 1 and MASK_LEN -
  // 1, which keep 0.25.
  for (size_t i = 0; i < std::size(cases); ++i) mask[i * 1000 + 7] = cases[i].first;
  auto text = mask_to_png(mask);
  ASSERT_OK(text);
  // The Base64 text must be a single line.
  EXPECT_EQ(text->find('\n'), std::string::npos);
  const auto gray = decode_mask_png(*text);
  ASSERT_EQ(gray.size(), MASK_LEN);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(gray[i * 1000 + 7], cases[i].second) << "value " << cases[i].first;
  }
  EXPECT_EQ(gray[1], 63);  // 0.25 * 255 = 63.75
  EXPECT_EQ(gray[MASK_LEN - 1], 63);
}

TEST(MaskToPng, RowsAreTopFirstAndExtraValuesAreIgnored) {
  std::vector<float> mask(MASK_LEN + 10, 0.0f);
  for (size_t c = 0; c < MASK_SIDE; ++c) mask[c] = 1.0f;  // top row
  mask[MASK_SIDE * 5 + 3] = 1.0f;                         // row 5, column 3
  // The mask has ten values past MASK_LEN; they are dropped and the image is still MASK_SIDE
  // square.
  auto gray = decode_mask_png(*mask_to_png(mask));
  ASSERT_EQ(gray.size(), MASK_LEN);
  EXPECT_EQ(gray[0], 255);
  EXPECT_EQ(gray[MASK_SIDE - 1], 255);
  // The first value of the second row stays 0, so only the first MASK_SIDE values form the top
  // row.
  EXPECT_EQ(gray[MASK_SIDE], 0);
  EXPECT_EQ(gray[MASK_SIDE * 5 + 3], 255);
}

TEST(MaskToPng, ShortMaskIsRefused) {
  std::vector<float> mask(MASK_LEN - 1, 1.0f);
  // 82943 is MASK_LEN - 1, one value short of 288 * 288 = 82944.
  EXPECT_ERROR_TEXT(mask_to_png(mask), "mask has 82943 values, expected 82944");
  std::vector<Detection> detections(3);
  for (auto& d : detections) d.mask.assign(MASK_LEN, 0.5f);
  // Only the middle detection is short, so the whole call fails with its text even though the
  // other two would encode.
  detections[1].mask.resize(10);
  EXPECT_ERROR_TEXT(masks_to_png(detections), "mask has 10 values, expected 82944");
}

TEST(MaskToPng, ParallelEncodingKeepsOrder) {
  std::vector<Detection> detections(20);
  // Each detection gets its own uniform value i / 20, so its PNG differs from the others and any
  // swap in order would show.
  for (size_t i = 0; i < detections.size(); ++i) detections[i].mask.assign(MASK_LEN, static_cast<float>(i) / 20.0f);
  auto texts = masks_to_png(detections);
  ASSERT_OK(texts);
  ASSERT_EQ(texts->size(), 20u);
  for (size_t i = 0; i < detections.size(); ++i) EXPECT_EQ((*texts)[i], *mask_to_png(detections[i].mask)) << i;
  // No detections give an empty list, not an error.
  EXPECT_TRUE(masks_to_png({})->empty());
}

}  // namespace
}  // namespace spotra
