// PNG files whose image data is damaged, through every read path; PNGs of every colour type, depth
// and interlacing, which the decoder's own reading of the image data must not change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <random>

#include "common/file_io.h"
#include "common/image_codecs.h"
#include "common/testing/image_layouts.h"
#include "common/testing/recording_row_sink.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;

// Every damage to the image data is refused with the decoder's text by the whole-image read, the
// read into a kept image and the streamed rows (find_objects), the streamed read without finishing
// the image; what comes after complete, checked image data is not needed.
TEST(PngDecoderTest, DamagedImageDataIsRefusedOnEveryReadPath) {
  testing::TempDir dir;
  const RgbImage picture = testing::damaged_png_picture();
  const fs::path file = dir / "damaged.png";
  for (const testing::DamagedPng& c : testing::damaged_pngs()) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(write_file_atomically(file, c.bytes));
    RgbImage kept = picture;
    const Status into = read_image_into(file, kept);
    testing::RecordingRowSink sink;
    const Status rows = read_image_rows(file, sink);
    const Result<RgbImage> memory = decode_image(c.bytes, ImageFormat::kPng);
    if (c.expected.empty()) {
      ASSERT_OK(into);
      EXPECT_TRUE(kept.pixels == picture.pixels);
      ASSERT_OK(rows);
      EXPECT_TRUE(sink.finished);
      EXPECT_EQ(sink.rows_reached, 240u);
      ASSERT_OK(memory);
      EXPECT_TRUE(memory->pixels == picture.pixels);
      continue;
    }
    EXPECT_ERROR_TEXT(into, c.expected);
    EXPECT_EQ(kept.width, 0u);
    EXPECT_ERROR_TEXT(rows, c.expected);
    EXPECT_FALSE(sink.finished);
    EXPECT_ERROR_TEXT(memory, c.expected);
  }
}

// A stream may hold a little more data than the rows need (it is inflated and checked, not used);
// a few bytes that would inflate to far more are refused instead of inflated for long.
TEST(PngDecoderTest, DataBeyondTheRowsIsCheckedAndBounded) {
  const RgbImage picture = testing::palette_picture(40, 30);
  struct Case {
    size_t extra;
    const char* expected;
  };
  const Case cases[] = {
      {0, ""}, {1, ""}, {100000, ""}, {size_t{1} << 20, ""}, {(size_t{1} << 20) + 1, "PNG: IDAT stream error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    const std::vector<uint8_t> file = testing::png_file(picture, 3, 9, c.extra);
    const Result<RgbImage> img = decode_image(file, ImageFormat::kPng);
    if (*c.expected) {
      EXPECT_ERROR_TEXT(img, c.expected);
    } else {
      ASSERT_OK(img);
      EXPECT_TRUE(img->pixels == picture.pixels);
    }
  }
}

// The rows of one pass of an image, Adam7 pass `pass` (1 to 7) or the whole image (0): width, height.
std::pair<uint32_t, uint32_t> pass_size(uint32_t width, uint32_t height, int pass) {
  if (pass == 0) return {width, height};
  static constexpr uint32_t START_X[] = {0, 4, 0, 2, 0, 1, 0}, START_Y[] = {0, 0, 4, 0, 2, 0, 1},
                            STEP_X[] = {8, 8, 4, 4, 2, 2, 1}, STEP_Y[] = {8, 8, 8, 4, 4, 2, 2};
  uint32_t w = 0, h = 0;
  for (uint32_t x = START_X[pass - 1]; x < width; x += STEP_X[pass - 1]) ++w;
  for (uint32_t y = START_Y[pass - 1]; y < height; y += STEP_Y[pass - 1]) ++h;
  return {w, h};
}

// A PNG of random rows (random filter types too) in the given colour type, depth and interlacing,
// with a palette of every index that the depth allows.
std::vector<uint8_t> random_png(uint32_t width, uint32_t height, uint8_t colour, uint8_t depth, bool interlaced,
                                std::mt19937& rng) {
  static constexpr int CHANNELS[] = {1, 0, 3, 1, 2, 0, 4};
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, static_cast<uint8_t>(interlaced ? 1 : 0)});
  testing::put_png_chunk(out, "IHDR", ihdr);
  if (colour == 3) {
    std::vector<uint8_t> palette(size_t{3} << depth);
    for (uint8_t& v : palette) v = static_cast<uint8_t>(rng());
    testing::put_png_chunk(out, "PLTE", palette);
  }
  std::vector<uint8_t> raw;
  for (int pass = interlaced ? 1 : 0; pass <= (interlaced ? 7 : 0); ++pass) {
    const auto [w, h] = pass_size(width, height, pass);
    if (w == 0) continue;
    const size_t row_bytes = (size_t{w} * CHANNELS[colour] * depth + 7) / 8;
    for (uint32_t y = 0; y < h; ++y) {
      raw.push_back(static_cast<uint8_t>(rng() % 5));
      for (size_t i = 0; i < row_bytes; ++i) raw.push_back(static_cast<uint8_t>(rng()));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> stream(size);
  EXPECT_EQ(compress(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  stream.resize(size);
  testing::put_png_chunk(out, "IDAT", stream);
  testing::put_png_chunk(out, "IEND", {});
  return out;
}

// libspng's decoding of a whole file in memory, to 8-bit RGB.
std::vector<uint8_t> libspng_rgb(const std::vector<uint8_t>& file) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, file.data(), file.size());
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGB8, &size), 0);
  std::vector<uint8_t> pixels(size);
  const int rc = spng_decode_image(ctx, pixels.data(), size, SPNG_FMT_RGB8, 0);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  spng_ctx_free(ctx);
  return pixels;
}

// The decoder works out how many bytes of image data the rows need: every colour type and depth,
// interlaced or not, at sizes that leave Adam7 passes empty or partly filled, reads to what
// libspng gives for the file on its own.
TEST(PngDecoderTest, EveryColourTypeDepthAndInterlacingReadsAsLibspngReadsIt) {
  struct Type {
    uint8_t colour;
    std::vector<uint8_t> depths;
  };
  const Type types[] = {{0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}}};
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {5, 3}, {8, 8}, {13, 17}, {33, 2}};
  std::mt19937 rng(36);
  for (const Type& type : types) {
    for (uint8_t depth : type.depths) {
      for (bool interlaced : {false, true}) {
        for (const auto& [width, height] : sizes) {
          SCOPED_TRACE(::testing::Message() << "colour type " << int{type.colour} << ", depth " << int{depth}
                                            << (interlaced ? ", interlaced, " : ", ") << width << "x" << height);
          const std::vector<uint8_t> file = random_png(width, height, type.colour, depth, interlaced, rng);
          const Result<RgbImage> img = decode_image(file, ImageFormat::kPng);
          ASSERT_OK(img);
          const std::vector<uint8_t> want = libspng_rgb(file);
          EXPECT_TRUE(std::equal(img->pixels.begin(), img->pixels.end(), want.begin(), want.end()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace spotra
