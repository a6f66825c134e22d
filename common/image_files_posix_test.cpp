// Image files on Linux that a program must not trust: entries that are not regular files, and
// damaged files declaring huge images, measured in a child process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/hostile_files.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

using spotra::testing::TempDir;

// Entries that are not regular files are refused before a byte is read (a named pipe would block
// the open, a device would be read without end); a padded file is read only as far as its image;
// tiny files declaring huge images fail before their pixel memory is touched.
TEST(ReadImageTest, HostileFilesAnswerAtOnceWithTheirText) {
  TempDir dir;
  for (const auto& file : spotra::testing::write_hostile_files(dir.path(), false)) {
    SCOPED_TRACE(file.name);
    auto img = read_image(dir / file.name);
    if (file.opens) {
      ASSERT_OK(img);
      EXPECT_EQ(img->width, 3u);
      EXPECT_EQ(img->height, 2u);
    } else {
      ASSERT_FALSE(img.ok());
      EXPECT_THAT(img.message(), ::testing::StartsWith(file.expected));
    }
  }
}

// The most memory a child process reached while running `fn`, in KiB.
template <typename Fn>
long child_peak_rss_kib(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  return usage.ru_maxrss;
}

// A little-endian TIFF of one uncompressed 8192 x 8192 tile (8-bit RGB, or 8-bit palette indices)
// whose data is not in the file.
std::vector<uint8_t> tile_bomb(bool palette) {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto le16 = [&](uint32_t v) { t.push_back(static_cast<uint8_t>(v)), t.push_back(static_cast<uint8_t>(v >> 8)); };
  auto le32 = [&](uint32_t v) { le16(v & 0xFFFF), le16(v >> 16); };
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    le16(tag), le16(type), le32(count);
    if (type == 3 && count == 1)
      le16(value), le16(0);
    else
      le32(value);
  };
  const uint32_t colour_map = 8 + 2 + 12 * 12 + 4;
  le16(palette ? 12 : 11);
  entry(256, 4, 1, 8192);                                       // ImageWidth
  entry(257, 4, 1, 8192);                                       // ImageLength
  entry(258, 3, 1, 8);                                          // BitsPerSample
  entry(259, 3, 1, 1);                                          // Compression: none
  entry(262, 3, 1, palette ? 3 : 2);                            // Photometric: palette or RGB
  entry(277, 3, 1, palette ? 1 : 3);                            // SamplesPerPixel
  entry(284, 3, 1, 1);                                          // PlanarConfiguration: contiguous
  entry(322, 4, 1, 8192);                                       // TileWidth
  entry(323, 4, 1, 8192);                                       // TileLength
  entry(324, 4, 1, colour_map + 1536);                          // TileOffsets: the end of the file
  entry(325, 4, 1, palette ? 8192u * 8192 : 8192u * 8192 * 3);  // TileByteCounts
  if (palette) entry(320, 3, 768, colour_map);                  // ColorMap
  le32(0);
  t.resize(colour_map + 1536, 0x80);
  return t;
}

TEST(ReadImageTest, DamagedHugeImagesFailWithinAFewMegabytes) {
  TempDir dir;
  spotra::testing::write_hostile_files(dir.path(), false);
  ASSERT_OK(write_file_atomically(dir / "tiles.tif", tile_bomb(false)));
  ASSERT_OK(write_file_atomically(dir / "palette_tiles.tif", tile_bomb(true)));
  const long baseline = child_peak_rss_kib([] {});
  ASSERT_GT(baseline, 0);
  // A bottom-up run-length BMP of 13000 x 13000 (507 MB as RGB, within the limit) whose stream
  // gives two runs in its first row, the image's bottom row, and stops.
  std::vector<uint8_t> bmp = {'B', 'M'};
  auto le32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) bmp.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  le32(58 + 4), le32(0), le32(58), le32(40), le32(13000), le32(13000), le32(0x00080001), le32(1);
  le32(4), le32(0), le32(0), le32(1), le32(0), le32(0x00FFFFFF), le32(0x00FF00FF);  // one colour, two runs
  ASSERT_OK(write_file_atomically(dir / "bomb.bmp", bmp));
  EXPECT_ERROR_TEXT(read_image(dir / "bomb.bmp"), "BMP: the file is truncated");
  // The others declare 23170 x 23170 pixels (1.6 GB as RGB) and hold none of them.
  // The tiled ones declare 8192 x 8192 in one tile of 192 or 64 MiB, and hold no tile data.
  for (const char* name : {"tiles.tif", "palette_tiles.tif"}) {
    SCOPED_TRACE(name);
    const Result<RgbImage> img = read_image(dir / name);
    ASSERT_FALSE(img.ok());
    EXPECT_THAT(img.message(), ::testing::StartsWith("TIFF: "));
  }
  for (const char* name :
       {"bomb.png", "bomb.tif", "bomb.gif", "padded.png", "bomb.bmp", "tiles.tif", "palette_tiles.tif"}) {
    SCOPED_TRACE(name);
    const long peak = child_peak_rss_kib([&] { (void)read_image(dir / name); });
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak - baseline, 32 * 1024) << "KiB above a child that decodes nothing";
  }
}

TEST(InputFileTest, DevicesAreRefusedAtOpening) {
  EXPECT_ERROR_TEXT(InputFile::open("/dev/null"), "not a regular file (a character device)");
}

}  // namespace
}  // namespace spotra
