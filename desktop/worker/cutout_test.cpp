// build_cutout against the plain algorithm (full-size masks folded by maximum, then make_cutout),
// and the names of numbered cut-out files.
#include "desktop/worker/cutout.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/testing/status_matchers.h"
#include "engine/mask_postprocess.h"

namespace spotra {
namespace {

// The cut-out as the plain algorithm builds it: every chosen mask upsampled to the image's size and
// folded in by the per-pixel maximum (NaN leaves the pixel), the union box when cropping.
RgbaImage reference_cutout(const RgbImage& image, const std::vector<Detection>& detections,
                           const std::vector<uint64_t>& indices, bool crop) {
  std::vector<float> combined(image.pixel_count(), 0.0f);
  std::optional<PixelBox> box;
  for (uint64_t index : indices) {
    const std::vector<float> mask = upsample_mask(detections[index].mask, image.width, image.height).value();
    for (size_t i = 0; i < combined.size(); ++i) {
      if (!std::isnan(mask[i])) combined[i] = std::max(combined[i], mask[i]);
    }
    const PixelBox b = box_to_pixels(detections[index].bbox, image.width, image.height);
    if (!box) {
      box = b;
    } else {
      box = PixelBox{std::min(box->left, b.left), std::min(box->top, b.top), std::max(box->right, b.right),
                     std::max(box->bottom, b.bottom)};
    }
  }
  return make_cutout(image, combined, crop ? box : std::nullopt).value();
}

class BuildCutoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(7);
    image = {37, 23, PixelVector(37 * 23 * 3)};
    for (uint8_t& v : image.pixels) v = static_cast<uint8_t>(rng());
    // Soft masks with values outside 0..1 and NaN; boxes inside, across the border, reversed and
    // past the image.
    const std::array<std::array<float, 4>, 4> boxes = {
        {{0.1f, 0.2f, 0.4f, 0.5f}, {0.6f, 0.55f, 1.2f, 0.9f}, {0.5f, 0.5f, 0.3f, 0.3f}, {1.5f, 1.5f, 1.7f, 1.9f}}};
    std::uniform_real_distribution<float> value(-0.3f, 1.3f);
    for (const auto& box : boxes) {
      Detection d;
      d.score = 0.5f;
      d.bbox = box;
      d.mask.resize(MASK_LEN);
      for (float& v : d.mask) v = value(rng);
      d.mask[rng() % MASK_LEN] = std::numeric_limits<float>::quiet_NaN();
      detections.push_back(std::move(d));
    }
  }

  RgbImage image;
  std::vector<Detection> detections;
};

TEST_F(BuildCutoutTest, EqualsFullSizeMaskAlgorithm) {
  const std::vector<std::vector<uint64_t>> selections = {{0}, {3}, {2}, {1, 0}, {0, 1, 1}, {2, 0, 3, 1}, {1, 2}};
  for (const auto& indices : selections) {
    for (bool crop : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "indices " << ::testing::PrintToString(indices) << " crop " << crop);
      auto built = build_cutout(image, detections, indices, crop);
      ASSERT_OK(built);
      const RgbaImage expected = reference_cutout(image, detections, indices, crop);
      EXPECT_EQ(built->width, expected.width);
      EXPECT_EQ(built->height, expected.height);
      EXPECT_TRUE(built->pixels == expected.pixels);
    }
  }
}

TEST_F(BuildCutoutTest, OrderAndRepeatsDoNotMatter) {
  auto a = build_cutout(image, detections, std::vector<uint64_t>{0, 1}, true);
  auto b = build_cutout(image, detections, std::vector<uint64_t>{1, 0, 1, 0}, true);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->width, b->width);
  EXPECT_TRUE(a->pixels == b->pixels);
}

TEST_F(BuildCutoutTest, Refusals) {
  EXPECT_ERROR_TEXT(build_cutout(image, detections, {}, true), "nothing selected");
  // The first index out of range in the given order is named.
  EXPECT_ERROR_TEXT(build_cutout(image, detections, std::vector<uint64_t>{0, 4, 9}, false), "instance 4 out of range");
  EXPECT_ERROR_TEXT(build_cutout(image, {}, std::vector<uint64_t>{0}, true), "instance 0 out of range");
  EXPECT_ERROR_TEXT(build_cutout(image, detections, std::vector<uint64_t>{18446744073709551615ull}, true),
                    "instance 18446744073709551615 out of range");
}

TEST(CutoutNames, StemOfPath) {
  const struct {
    std::filesystem::path path;
    const char* stem;
  } cases[] = {
      {"/out/cutout.png", "cutout"},
      {"/out/a.b.png", "a.b"},
      {"photo", "photo"},
      {"/out/.png", ".png"},
      {"/out/shots/", "shots"},
      {"/out/\xff\xfe.png", "fallback"},  // not valid UTF-8
      {"/", "fallback"},
      {"", "fallback"},
      {"/out/..", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutout_stem(c.path, "fallback"), c.stem) << c.path;
  EXPECT_EQ(numbered_png_name("cutout", 12), "cutout_12.png");
}

}  // namespace
}  // namespace spotra
