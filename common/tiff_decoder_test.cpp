// One TIFF picture in every layout and with every orientation tag.
#include <gtest/gtest.h>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/image_layouts.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using testing::TiffLayout;

// The layouts of one picture; tiles of 16, 48 and 80 RGB pixels hold a byte count that is not a
// multiple of 1,024 (768, 6,912, 19,200), those of 64 one that is. The picture (97 x 53) ends
// inside the last tile of each row and column.
std::vector<TiffLayout> layouts() {
  std::vector<TiffLayout> all = {
      {.name = "strips"},
      {.name = "strips of 7 rows, LZW", .rows_per_strip = 7, .compressed = true},
      {.name = "16-bit strips", .bits = 16},
      {.name = "strips with alpha", .alpha = true},
      {.name = "strips in planes", .separate = true},
      {.name = "palette strips", .palette = true},
      {.name = "palette strips of 5 rows, LZW", .rows_per_strip = 5, .palette = true, .compressed = true},
      {.name = "16-bit tiles of 16", .tile = 16, .bits = 16},
      {.name = "tiles of 48 with alpha", .tile = 48, .alpha = true},
      {.name = "tiles of 16, LZW", .tile = 16, .compressed = true},
      {.name = "tiles of 16 in planes", .tile = 16, .separate = true},
      {.name = "palette tiles of 80, LZW", .tile = 80, .palette = true, .compressed = true},
  };
  for (uint32_t side : {16u, 48u, 64u, 80u}) {
    all.push_back({.name = "tiles of " + std::to_string(side), .tile = side});
    all.push_back({.name = "palette tiles of " + std::to_string(side), .tile = side, .palette = true});
  }
  return all;
}

// Every layout with no Orientation tag and with each of the eight values reads to the pixels as
// stored, width and height unswapped, from a file on disk (read unmapped, as the server reads).
TEST(TiffDecoderTest, EveryLayoutAndOrientationGivesTheStoredPixels) {
  testing::TempDir dir;
  const RgbImage picture = testing::palette_picture(97, 53);
  for (TiffLayout layout : layouts()) {
    for (uint16_t orientation = 0; orientation <= 8; ++orientation) {
      SCOPED_TRACE(layout.name + ", orientation " + std::to_string(orientation));
      layout.orientation = orientation;
      const std::vector<uint8_t> bytes = testing::tiff_file(picture, layout);
      ASSERT_FALSE(bytes.empty());
      ASSERT_OK(write_file_atomically(dir / "picture.tif", bytes));
      const Result<RgbImage> read = read_image(dir / "picture.tif");
      EXPECT_OK(read);
      if (!read.ok()) continue;
      EXPECT_EQ(read->width, picture.width);
      EXPECT_EQ(read->height, picture.height);
      EXPECT_TRUE(read->pixels == picture.pixels);
    }
  }
}

// Tiles of an image so wide that a row of them holds more than 64 MiB of RGB go to the row sink in
// narrower bands, each band reading the tiles it crosses again: the pixels stay those stored.
TEST(TiffDecoderTest, VeryWideTilesComeInBands) {
  const RgbImage picture = testing::palette_picture(87400, 260);
  const Result<RgbImage> read =
      decode_image(testing::tiff_file(picture, {.name = "wide", .tile = 256}), ImageFormat::kTiff);
  ASSERT_OK(read);
  EXPECT_EQ(read->width, picture.width);
  EXPECT_EQ(read->height, picture.height);
  EXPECT_TRUE(read->pixels == picture.pixels);
}

}  // namespace
}  // namespace spotra
