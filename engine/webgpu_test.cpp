// The engine on the WebGPU provider, run for real through Mesa's software Vulkan driver: it must
// report WebGpu and give the CPU's results. Skipped where the set-up could not fetch the driver.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/path_util.h"
#include "common/testing/status_matchers.h"
#include "engine/segment_engine.h"

namespace spotra {
namespace {

// The model root, given by the build as UTF-8 text. The test loads its "fp16" folder on both
// devices.
const std::filesystem::path MODELS = path_from_utf8(SPOTRA_TEST_MODELS);

// Builds a packed RGB image with three bytes per pixel: red rises from left to right, green from
// top to bottom, and blue is fixed. For example, at x = 320 of width 640, red is 320 * 255 / 640 =
// 127.
RgbImage gradient(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / width);
      p[1] = static_cast<uint8_t>(y * 255 / height);
      p[2] = 77;
    }
  }
  return image;
}

TEST(WebGpu, GivesTheCpuResults) {
  // A non-empty SPOTRA_WEBGPU_SKIP skips the test, and its text is shown as the reason.
  if (*SPOTRA_WEBGPU_SKIP != '\0') GTEST_SKIP() << SPOTRA_WEBGPU_SKIP;

  auto cpu = SegmentEngine::load(MODELS / "fp16", true, Device::Cpu);
  ASSERT_OK(cpu);
  auto gpu = SegmentEngine::load(MODELS / "fp16", true, Device::WebGpu);
  ASSERT_OK(gpu);
  // device() reports the device the sessions really run on, so a load that ended up on the CPU
  // fails here.
  EXPECT_EQ(gpu->device(), Device::WebGpu);

  const RgbImage image = gradient(640, 480);
  auto cpu_features = cpu->encode_image(image);
  ASSERT_OK(cpu_features);
  auto gpu_features = gpu->encode_image(image);
  ASSERT_OK(gpu_features);

  // One prompt of each kind: text only, box only, and text with a box.
  for (const Prompt& prompt : {Prompt::text_prompt("a red car"), Prompt::box_prompt({0.5f, 0.4f, 0.2f, 0.3f}),
                               Prompt::text_and_box("dog", {0.3f, 0.3f, 0.2f, 0.2f})}) {
    SCOPED_TRACE(prompt.text);
    auto expected = cpu->segment(*cpu_features, prompt);
    ASSERT_OK(expected);
    auto actual = gpu->segment(*gpu_features, prompt);
    ASSERT_OK(actual);
    ASSERT_EQ(actual->size(), expected->size());
    // Keeps the comparison from passing vacuously: two empty results would pass the size check
    // above.
    ASSERT_FALSE(expected->empty());
    for (size_t i = 0; i < expected->size(); ++i) {
      // Scores must agree within 1e-5 and box corners within 1e-6, while masks must be equal value
      // for value.
      EXPECT_NEAR((*actual)[i].score, (*expected)[i].score, 1e-5f);
      for (int k = 0; k < 4; ++k) EXPECT_NEAR((*actual)[i].bbox[k], (*expected)[i].bbox[k], 1e-6f);
      EXPECT_EQ((*actual)[i].mask, (*expected)[i].mask);
    }
  }
}

}  // namespace
}  // namespace spotra
