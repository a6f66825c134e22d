// The desktop back-end on tiny files of very wide, short images, with the real engine on the
// generated stand-in models: opening one (its preview and its encoding) and a batch over it cost
// their pixels, not their width times the encoder input's rows or times the threads. Each run is a
// child process whose peak memory is compared with the same run on a small image (Linux).
// bench/wide_image_bench shows the times.
#include <gtest/gtest.h>

#include "common/image_codecs.h"
#include "common/testing/temp_dir.h"
#include "common/testing/wide_images.h"
#include "desktop/testing/open_batch_child.h"

namespace spotra {
namespace {

using testing::open_and_batch_in_child;

const std::filesystem::path MODELS = std::filesystem::path(SPOTRA_TEST_MODELS) / "fp16";

TEST(WideImagesModelsTest, OpenAndBatchCostTheirPixelsNotTheirWidth) {
  testing::TempDir dir;
  ASSERT_TRUE(write_image(dir / "small.png", RgbImage{64, 48, PixelVector(64 * 48 * 3, 200)}).ok());
  const testing::ChildRun base = open_and_batch_in_child(MODELS, dir / "small.png", 64, 48, dir / "out_small");
  ASSERT_EQ(base.status, 0);
  for (const auto& file : testing::write_wide_images(dir.path(), false)) {
    SCOPED_TRACE(file.name);
    const testing::ChildRun run =
        open_and_batch_in_child(MODELS, dir / file.name, file.width, file.height, dir / "out");
    EXPECT_EQ(run.status, 0);
    // The open image kept whole as RGB (3 bytes per pixel), the batch's own decoded copy (3 more)
    // and its cut-outs (RGBA, half the width here) being made, filtered and written two at a time.
    const double rise_bytes = 1024.0 * static_cast<double>(run.peak_kib - base.peak_kib);
    EXPECT_LT(rise_bytes, 64.0 * (1 << 20) + 16.0 * static_cast<double>(file.pixels()))
        << run.peak_kib << " KiB against " << base.peak_kib << " KiB";
  }
}

}  // namespace
}  // namespace spotra
