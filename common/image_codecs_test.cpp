#include "common/image_codecs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/codec_internal.h"
#include "common/file_io.h"
#include "common/path_util.h"
#include "common/testing/status_matchers.h"
#include "common/testing/system_errors.h"
#include "common/testing/temp_dir.h"

namespace spotra {
namespace {

namespace fs = std::filesystem;
using spotra::testing::TempDir;

const fs::path FIXTURES = path_from_utf8(SPOTRA_CODEC_FIXTURES);

std::vector<uint8_t> load(const fs::path& p) {
  auto r = read_file(p);
  EXPECT_OK(r);
  return r.ok() ? *r : std::vector<uint8_t>{};
}

void save(const fs::path& p, const std::vector<uint8_t>& bytes) { ASSERT_OK(write_file_atomically(p, bytes)); }

struct FixtureCase {
  std::string file;
  uint32_t width, height;
  int tolerance;
  std::string expected;
};

std::vector<FixtureCase> manifest() {
  std::vector<FixtureCase> cases;
  std::ifstream in(FIXTURES / "manifest.txt");
  FixtureCase c;
  while (in >> c.file >> c.width >> c.height >> c.tolerance >> c.expected) cases.push_back(c);
  return cases;
}

// Every fixture decodes to its expected RGB: colour, grey, palette, alpha dropped without blending,
// 16-bit reduced, CMYK JPEG, transparent GIF, first frame of animations.
TEST(ReadImageTest, DecodesEveryFixtureToItsExpectedRgb) {
  const auto cases = manifest();
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto img = read_image(FIXTURES / c.file);
    ASSERT_OK(img);
    EXPECT_EQ(img->width, c.width);
    EXPECT_EQ(img->height, c.height);
    const auto expected = load(FIXTURES / c.expected);
    ASSERT_EQ(img->pixels.size(), expected.size());
    int worst = 0;
    size_t worst_at = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      int d = std::abs(int{img->pixels[i]} - int{expected[i]});
      if (d > worst) worst = d, worst_at = i;
    }
    EXPECT_LE(worst, c.tolerance) << "at byte " << worst_at;
  }
}

TEST(ReadImageTest, TruncatedFilesFailWithTheDecodersText) {
  struct Case {
    const char* file;
    const char* prefix;
  };
  const Case cases[] = {{"rgb.png", "PNG: "},  {"palette.gif", "GIF: "}, {"rgb.webp", "WebP: "},
                        {"rgb.tif", "TIFF: "}, {"rgb.bmp", "BMP: "},     {"rgb.jpg", "JPEG: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto bytes = load(FIXTURES / c.file);
    auto format = image_format_for_path(c.file);
    ASSERT_OK(format);
    bytes.resize(bytes.size() * 2 / 3);
    auto img = decode_image(bytes, *format);
    ASSERT_FALSE(img.ok());
    EXPECT_THAT(img.message(), ::testing::StartsWith(c.prefix));
    // Nothing at all: the same decoder fails cleanly too.
    auto empty = decode_image({}, *format);
    EXPECT_FALSE(empty.ok());
  }
}

TEST(ReadImageTest, ContentNeverChoosesTheDecoder) {
  TempDir dir;
  // Each fixture under the name of another format goes to that format's decoder and fails there.
  const std::pair<const char*, const char*> cases[] = {{"rgb.jpg", "photo.png"},   {"rgb.png", "photo.jpeg"},
                                                       {"rgb.bmp", "photo.gif"},   {"palette.gif", "photo.webp"},
                                                       {"rgb.webp", "photo.tiff"}, {"rgb.tif", "photo.bmp"}};
  const char* prefixes[] = {"PNG: ", "JPEG: ", "GIF: ", "WebP: ", "TIFF: ", "BMP: "};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].second);
    save(dir / cases[i].second, load(FIXTURES / cases[i].first));
    auto img = read_image(dir / cases[i].second);
    ASSERT_FALSE(img.ok());
    EXPECT_THAT(img.message(), ::testing::StartsWith(prefixes[i]));
  }
  // And an image under a name of no image format fails before it is read.
  save(dir / "notes.txt", load(FIXTURES / "rgb.png"));
  EXPECT_ERROR_TEXT(read_image(dir / "notes.txt"),
                    "The file extension `.\"txt\"` was not recognized as an image format");
}

// An RLE8 bitmap of `width` x `height` (negative: stored top row first) with the colour table
// `colours` (red, green, blue each) and the run-length stream `stream`.
std::vector<uint8_t> rle8_bmp(int32_t width, int32_t height, const std::vector<std::array<uint8_t, 3>>& colours,
                              const std::vector<uint8_t>& stream, uint16_t bits = 8) {
  std::vector<uint8_t> b = {'B', 'M'};
  auto le16 = [&](uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); };
  auto le32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 0xFF);
  };
  const auto offset = static_cast<uint32_t>(54 + 4 * colours.size());
  le32(offset + static_cast<uint32_t>(stream.size())), le32(0), le32(offset);
  le32(40), le32(static_cast<uint32_t>(width)), le32(static_cast<uint32_t>(height)), le16(1), le16(bits);
  le32(1), le32(static_cast<uint32_t>(stream.size())), le32(2835), le32(2835);
  le32(static_cast<uint32_t>(colours.size())), le32(0);
  for (const auto& c : colours) b.insert(b.end(), {c[2], c[1], c[0], 0});
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// Run-length streams beyond what the fixtures hold: moves, an early end, short colour tables,
// rows stored top first. Pixels never given are black.
TEST(ReadImageTest, RunLengthBmpMovesAndEarlyEndsLeaveBlack) {
  const std::vector<std::array<uint8_t, 3>> colours = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  const std::array<uint8_t, 3> K = {0, 0, 0}, A = colours[0], B = colours[1], C = colours[2];
  struct Case {
    const char* what;
    int32_t height;
    std::vector<uint8_t> stream;
    std::vector<std::array<uint8_t, 3>> pixels;  // 4 x 2, top row first
  };
  const Case cases[] = {
      {"runs, a move right and up, then the end", 2, {2, 1, 0, 2, 1, 1, 1, 2, 0, 1}, {K, K, K, C, B, B, K, K}},
      {"absolute indices, then end of row and of bitmap",
       2,
       {0, 3, 0, 1, 2, 0, 1, 0, 0, 0, 4, 2, 0, 1},
       {C, C, C, C, A, B, C, A}},
      {"every pixel given, no end code", 2, {4, 1, 0, 0, 4, 2}, {C, C, C, C, B, B, B, B}},
      {"an index past the colour table", 2, {2, 7, 2, 0, 0, 1}, {K, K, K, K, K, K, A, A}},
      {"end of bitmap at once", 2, {0, 1}, {K, K, K, K, K, K, K, K}},
      {"top row first", -2, {4, 1, 0, 0, 4, 2, 0, 1}, {B, B, B, B, C, C, C, C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = decode_image(rle8_bmp(4, c.height, colours, c.stream), ImageFormat::kBmp);
    ASSERT_OK(img);
    EXPECT_EQ(img->width, 4u);
    EXPECT_EQ(img->height, 2u);
    PixelVector want;
    for (const auto& p : c.pixels) want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(img->pixels, want);
  }
}

// Malformed run-length bitmaps fail with a clear text, never touching memory outside the image.
TEST(ReadImageTest, MalformedRunLengthBmpIsRefused) {
  const std::vector<std::array<uint8_t, 3>> colours = {{10, 20, 30}, {40, 50, 60}};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  const std::string past_row = "BMP: run-length data past the end of a row";
  const std::string past_last = "BMP: run-length data past the last row";
  const std::string truncated = "BMP: the file is truncated";
  const Case cases[] = {
      {"a run longer than the row", rle8_bmp(4, 2, colours, {5, 1, 0, 1}), past_row.c_str()},
      {"a run after a full row", rle8_bmp(4, 2, colours, {4, 1, 1, 1, 0, 1}), past_row.c_str()},
      {"absolute indices past the row", rle8_bmp(4, 2, colours, {2, 1, 0, 3, 1, 1, 1, 0, 0, 1}), past_row.c_str()},
      {"a move right past the row", rle8_bmp(4, 2, colours, {0, 2, 200, 0, 1, 1, 0, 1}), past_row.c_str()},
      {"rows past the last", rle8_bmp(4, 2, colours, {0, 0, 0, 0, 1, 1, 0, 1}), past_last.c_str()},
      {"a move up past the last row", rle8_bmp(4, 2, colours, {0, 2, 0, 255, 0, 3, 1, 1, 1, 0}), past_last.c_str()},
      {"top row first, a move down past the bottom", rle8_bmp(4, -2, colours, {0, 2, 0, 2, 1, 0, 0, 1}),
       past_last.c_str()},
      {"the stream stops in the image", rle8_bmp(4, 2, colours, {4, 1, 0, 0, 2, 1}), truncated.c_str()},
      {"the stream stops in a code", rle8_bmp(4, 2, colours, {4, 1, 0}), truncated.c_str()},
      {"the stream stops in absolute indices", rle8_bmp(4, 2, colours, {0, 4, 1, 1}), truncated.c_str()},
      {"the stream stops in a move", rle8_bmp(4, 2, colours, {0, 2, 1}), truncated.c_str()},
      {"no pixel data at all", rle8_bmp(4, 2, colours, {}), truncated.c_str()},
      {"no colour table", rle8_bmp(4, 2, {}, {4, 1, 0, 1}), "BMP: the image has no colour table"},
      {"RLE8 with 24 bits a pixel", rle8_bmp(4, 2, colours, {4, 1, 0, 1}, 24), "BMP: RLE8 needs 8 bits a pixel"},
      {"no width", rle8_bmp(0, 2, colours, {0, 1}), "BMP: invalid image size"},
      {"no height", rle8_bmp(4, 0, colours, {0, 1}), "BMP: invalid image size"},
      {"the smallest height", rle8_bmp(4, INT32_MIN, colours, {0, 1}), "BMP: invalid image size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ERROR_TEXT(decode_image(c.bytes, ImageFormat::kBmp), c.error);
  }
}

// A BMP cut anywhere fails with the decoder's text, never decoding missing bytes as zeros; only a
// run-length stream that has given every pixel and lacks just its end code gives the whole image.
TEST(ReadImageTest, BmpCutAnywhereFails) {
  for (const char* file :
       {"rgb.bmp", "palette.bmp", "rgba.bmp", "topdown.bmp", "topdown_palette.bmp", "rle8.bmp", "rle4.bmp"}) {
    SCOPED_TRACE(file);
    const auto bytes = load(FIXTURES / file);
    const auto want = load(FIXTURES / (std::string(file) + ".rgb"));
    const bool run_length = std::string(file).starts_with("rle");
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      auto img = decode_image(std::span(bytes.data(), cut), ImageFormat::kBmp);
      if (run_length && img.ok()) {  // only the end code and the padding before it missing
        EXPECT_GE(cut, bytes.size() - 3);
        EXPECT_EQ(img->pixels, PixelVector(want.begin(), want.end()));
      } else {
        ASSERT_FALSE(img.ok()) << "cut at " << cut;
        EXPECT_THAT(img.message(), ::testing::StartsWith("BMP: ")) << "cut at " << cut;
      }
    }
  }
}

TEST(ReadImageTest, FileSystemErrorsCarryTheSystemsText) {
  TempDir dir;
  auto missing = read_image(dir / "missing.png");
  EXPECT_ERROR_TEXT(missing, testing::missing_file_error());
  EXPECT_TRUE(missing.status().is_not_found());
  fs::create_directory(dir / "folder.png");
  EXPECT_ERROR_TEXT(read_image(dir / "folder.png"), testing::folder_as_file_error());
  // The file system's error comes before the name's.
  EXPECT_ERROR_TEXT(read_image(dir / "missing.txt"), testing::missing_file_error());
}

TEST(InputFileTest, ReadsARegularFileWholeAndStopsAtItsBound) {
  TempDir dir;
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  save(dir / "data.bin", bytes);
  auto file = InputFile::open(dir / "data.bin");
  ASSERT_OK(file);
  EXPECT_EQ(file->size(), bytes.size());
  auto all = file->read_all();
  ASSERT_OK(all);
  EXPECT_EQ(*all, bytes);
  auto again = InputFile::open(dir / "data.bin");
  ASSERT_OK(again);
  EXPECT_ERROR_TEXT(again->read_all(99999, "too big"), "too big");
}

TEST(ImageFormatTest, ExtensionRules) {
  struct Case {
    const char* path;
    std::optional<ImageFormat> format;
    const char* error;
  };
  const std::string not_determined = "The image format could not be determined";
  const Case cases[] = {
      {"photo.PNG", ImageFormat::kPng, nullptr},
      {"photo.Png", ImageFormat::kPng, nullptr},
      {"anim.apng", ImageFormat::kPng, nullptr},
      {"scan.TIF", ImageFormat::kTiff, nullptr},
      {"scan.tiff", ImageFormat::kTiff, nullptr},
      {"picture.jfif", ImageFormat::kJpeg, nullptr},
      {"picture.JPEG", ImageFormat::kJpeg, nullptr},
      {"/a/b.c/x.jpg", ImageFormat::kJpeg, nullptr},
      {"a.gif", ImageFormat::kGif, nullptr},
      {"a.WebP", ImageFormat::kWebp, nullptr},
      {"a.bmp", ImageFormat::kBmp, nullptr},
      {"dir/a.b.png/", ImageFormat::kPng, nullptr},
      {".png", std::nullopt, "The image format could not be determined"},
      {"photo", std::nullopt, "The image format could not be determined"},
      {"photo.", std::nullopt, "The image format could not be determined"},
      {"dir.png/..", std::nullopt, "The image format could not be determined"},
      {"", std::nullopt, "The image format could not be determined"},
      {"notes.txt", std::nullopt, "The file extension `.\"txt\"` was not recognized as an image format"},
      {"NOTES.TXT", std::nullopt, "The file extension `.\"TXT\"` was not recognized as an image format"},
      {"picture.tga", std::nullopt, "The image format Tga is not supported"},
      {"picture.pgm", std::nullopt, "The image format Pnm is not supported"},
      {"picture.exr", std::nullopt, "The image format OpenExr is not supported"},
      {"picture.ff", std::nullopt, "The image format Farbfeld is not supported"},
      {"picture.AVIF", std::nullopt, "The image format Avif is not supported"},
      {"picture.qoi", std::nullopt, "The image format Qoi is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = image_format_for_path(c.path);
    if (c.format) {
      ASSERT_OK(f);
      EXPECT_EQ(*f, *c.format);
    } else {
      EXPECT_ERROR_TEXT(f, c.error);
    }
  }
}

// --- Decoding limit -------------------------------------------------------------------------

void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

// A PNG of the given header followed by a tiny IDAT and IEND.
std::vector<uint8_t> png_with_header(uint32_t w, uint32_t h, uint8_t depth, uint8_t color_type) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto chunk = [&](const char* type, std::vector<uint8_t> data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put_be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  };
  std::vector<uint8_t> ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return out;
}

TEST(DecodeLimitTest, HugeDeclaredSizesFailBeforeAnyPixelMemory) {
  // A few hundred bytes claiming 100000 x 100000 pixels, one per format.
  std::vector<std::pair<ImageFormat, std::vector<uint8_t>>> cases;
  cases.emplace_back(ImageFormat::kPng, png_with_header(100000, 100000, 8, 2));
  {
    auto jpg = load(FIXTURES / "rgb.jpg");  // SOF0 height and width set to 65000
    for (size_t i = 0; i + 8 < jpg.size(); ++i) {
      if (jpg[i] == 0xFF && (jpg[i + 1] == 0xC0 || jpg[i + 1] == 0xC1 || jpg[i + 1] == 0xC2)) {
        jpg[i + 5] = jpg[i + 7] = 0xFD;
        jpg[i + 6] = jpg[i + 8] = 0xE8;
        break;
      }
    }
    cases.emplace_back(ImageFormat::kJpeg, jpg);
  }
  {
    auto gif = load(FIXTURES / "palette.gif");  // logical screen 65535 x 65535
    gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;
    cases.emplace_back(ImageFormat::kGif, gif);
  }
  {
    auto webp = load(FIXTURES / "rgb.webp");  // VP8L: 14-bit width-1 and height-1, all ones
    ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8L");
    webp[21] = 0xFF;
    webp[22] = 0xFF;
    webp[23] = 0xFF;
    webp[24] = static_cast<uint8_t>(webp[24] | 0x0F);
    cases.emplace_back(ImageFormat::kWebp, webp);
  }
  {
    // Little-endian TIFF: width, length, 8-bit, 3 samples, one strip.
    std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto le16 = [&](uint16_t v) { t.push_back(v & 0xFF), t.push_back(v >> 8); };
    auto le32 = [&](uint32_t v) {
      for (int k = 0; k < 4; ++k) t.push_back((v >> (8 * k)) & 0xFF);
    };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
      le16(tag), le16(type), le32(count);
      if (type == 3 && count == 1)
        le16(static_cast<uint16_t>(value)), le16(0);
      else
        le32(value);
    };
    le16(9);
    entry(256, 4, 1, 100000);  // ImageWidth
    entry(257, 4, 1, 100000);  // ImageLength
    entry(258, 3, 1, 8);       // BitsPerSample
    entry(259, 3, 1, 1);       // Compression: none
    entry(262, 3, 1, 2);       // Photometric: RGB
    entry(273, 4, 1, 200);     // StripOffsets
    entry(277, 3, 1, 3);       // SamplesPerPixel
    entry(278, 4, 1, 100000);  // RowsPerStrip
    entry(279, 4, 1, 16);      // StripByteCounts
    le32(0);
    t.resize(216, 0);
    cases.emplace_back(ImageFormat::kTiff, t);
  }
  {
    std::vector<uint8_t> b = {'B', 'M'};
    auto le32 = [&](uint32_t v) {
      for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 0xFF);
    };
    le32(54 + 16), le32(0), le32(54);                                 // file header
    le32(40), le32(100000), le32(100000);                             // info header: size, w, h
    b.push_back(1), b.push_back(0), b.push_back(24), b.push_back(0);  // planes, bits
    le32(0), le32(16), le32(0), le32(0), le32(0), le32(0);
    b.resize(54 + 16, 0);
    cases.emplace_back(ImageFormat::kBmp, b);
    // The same size run-length compressed, stored either way up.
    cases.emplace_back(ImageFormat::kBmp, rle8_bmp(100000, 100000, {{1, 2, 3}}, {0, 1}));
    cases.emplace_back(ImageFormat::kBmp, rle8_bmp(100000, -100000, {{1, 2, 3}}, {0, 1}));
    b[22 + 3] = 0xFF, b[22 + 2] = 0xFE, b[22 + 1] = 0x79, b[22] = 0x60;  // height -100000: top row first
    cases.emplace_back(ImageFormat::kBmp, b);
  }
  for (const auto& [format, bytes] : cases) {
    SCOPED_TRACE(image_format_name(format));
    EXPECT_LT(bytes.size(), 4096u);
    EXPECT_ERROR_TEXT(decode_image(bytes, format), "Memory limit exceeded");
  }
}

TEST(DecodeLimitTest, CountsTheDecodersOwnColourType) {
  // 16-bit RGBA is 8 bytes a pixel: 8192 x 8192 is exactly the limit, one row more exceeds it.
  EXPECT_ERROR_TEXT(decode_image(png_with_header(8192, 8193, 16, 6), ImageFormat::kPng), "Memory limit exceeded");
  auto at_limit = decode_image(png_with_header(8192, 8192, 16, 6), ImageFormat::kPng);
  ASSERT_FALSE(at_limit.ok());
  EXPECT_THAT(at_limit.message(), ::testing::StartsWith("PNG: "));
  // Every decoder honours a smaller limit: a 7 x 5 fixture needs at least 35 bytes.
  for (const char* file : {"rgb.png", "rgb.jpg", "palette.gif", "rgb.webp", "rgb.tif", "rgb.bmp"}) {
    SCOPED_TRACE(file);
    auto format = image_format_for_path(file);
    ASSERT_OK(format);
    const auto bytes = load(FIXTURES / file);
    EXPECT_ERROR_TEXT(decode_image(bytes, *format, 34), "Memory limit exceeded");
    EXPECT_OK(decode_image(bytes, *format, 7 * 5 * 4));
  }
}

// --- Encoding --------------------------------------------------------------------------------

// Decodes a PNG with libspng to 8-bit RGBA (independently of our RGB reader), checking the CRCs
// and the Adler-32.
RgbaImage decode_rgba(const std::vector<uint8_t>& png) {
  RgbaImage out;
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size), 0);
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.pixels.resize(size);
  int rc = spng_decode_image(ctx, out.pixels.data(), size, SPNG_FMT_RGBA8, 0);
  EXPECT_EQ(rc, 0) << spng_strerror(rc);
  spng_ctx_free(ctx);
  return out;
}

template <int C>
Image8<C> noise_image(uint32_t w, uint32_t h, uint32_t seed) {
  Image8<C> img;
  img.width = w;
  img.height = h;
  img.pixels.resize(img.pixel_count() * C);
  std::mt19937 rng(seed);
  // Smooth gradients with some noise, like a photo, so every filter type gets chosen somewhere.
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < C; ++c) {
        img.pixels[(static_cast<size_t>(y) * w + x) * C + c] =
            static_cast<uint8_t>((x * (c + 1) + y * 2 + rng() % 8) & 0xFF);
      }
    }
  }
  return img;
}

// One image kept from read to read, as a server keeps it: every file decodes to what a fresh read
// gives, a smaller or equal image reuses the storage, and a failed read leaves no image behind.
TEST(ReadImageIntoTest, AKeptImageDecodesLikeAFreshOneAndKeepsItsStorage) {
  TempDir dir;
  ASSERT_OK(write_image(dir / "big.png", noise_image<3>(300, 200, 1)));
  ASSERT_OK(write_image(dir / "small.jpg", noise_image<3>(40, 30, 2)));
  ASSERT_OK(write_image(dir / "same.png", noise_image<3>(200, 300, 3)));
  RgbImage kept;
  const std::vector<fs::path> files = {dir / "small.jpg",      FIXTURES / "transparent.gif",
                                       FIXTURES / "rgba.webp", FIXTURES / "palette.tif",
                                       dir / "same.png",       dir / "big.png"};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_OK(read_image_into(file, kept));
    const Result<RgbImage> fresh = read_image(file);
    ASSERT_OK(fresh);
    EXPECT_EQ(kept.width, fresh->width);
    EXPECT_EQ(kept.height, fresh->height);
    EXPECT_TRUE(kept.pixels == fresh->pixels);
  }
  // PNG and JPEG decode into the kept storage (the whole-image decoders hand over their own).
  const uint8_t* storage = kept.pixels.data();
  const size_t capacity = kept.pixels.capacity();
  ASSERT_OK(read_image_into(dir / "small.jpg", kept));
  EXPECT_EQ(kept.pixels.data(), storage);
  ASSERT_OK(read_image_into(dir / "same.png", kept));
  EXPECT_EQ(kept.pixels.data(), storage);
  EXPECT_EQ(kept.pixels.capacity(), capacity);

  auto truncated = load(dir / "big.png");
  truncated.resize(truncated.size() / 2);
  save(dir / "cut.png", truncated);
  EXPECT_FALSE(read_image_into(dir / "cut.png", kept).ok());
  EXPECT_EQ(kept.width, 0u);
  EXPECT_TRUE(kept.pixels.empty());
}

// A sink that runs out of memory, at its first rows or when handed a whole image.
class ExhaustedSink final : public RgbRowSink {
 public:
  void start(uint32_t, uint32_t) override {}
  uint8_t* rows(uint32_t, uint32_t) override { throw std::bad_alloc(); }
  void finish() override {}
  void take_image(RgbImage&&) override { throw std::bad_alloc(); }
};

// Memory that runs out is not the decode limit: the file asked for no more than it may.
TEST(ReadImageRowsTest, ASinkOutOfMemoryFailsTheReadAsOutOfMemory) {
  for (const char* file : {"rgb.png", "rgb.jpg", "rgb.tif", "palette.gif", "rgb.webp", "rgb.bmp"}) {
    SCOPED_TRACE(file);
    ExhaustedSink sink;
    EXPECT_ERROR_TEXT(read_image_rows(FIXTURES / file, sink), "out of memory");
  }
}

TEST(EncodePngTest, RoundTripsGreyRgbAndRgbaSmallAndLarge) {
  // 1100 rows of RGBA are past the size from which strips are compressed in parallel.
  for (uint32_t h : {1u, 3u, 1100u}) {
    SCOPED_TRACE(h);
    const auto rgba = noise_image<4>(1000, h, h);
    auto png = encode_png(rgba);
    ASSERT_OK(png);
    auto back = decode_rgba(*png);
    EXPECT_EQ(back.width, rgba.width);
    EXPECT_EQ(back.height, rgba.height);
    EXPECT_TRUE(back.pixels == rgba.pixels);

    const auto rgb = noise_image<3>(1000, h, h + 1);
    auto rgb_png = encode_png(rgb);
    ASSERT_OK(rgb_png);
    auto rgb_back = decode_image(*rgb_png, ImageFormat::kPng);
    ASSERT_OK(rgb_back);
    EXPECT_TRUE(rgb_back->pixels == rgb.pixels);

    const auto grey = noise_image<1>(1000, h, h + 2);
    auto grey_png = encode_png(grey);
    ASSERT_OK(grey_png);
    auto grey_back = decode_rgba(*grey_png);
    for (size_t i = 0; i < grey.pixel_count(); ++i) {
      ASSERT_EQ(grey_back.pixels[i * 4], grey.pixels[i]) << i;
      ASSERT_EQ(grey_back.pixels[i * 4 + 3], 255) << i;
    }
  }
}

// Rows of more than 256 KiB are filtered piece by piece: every filter, and the adaptive choice,
// across the pieces' borders and on the first row (whose row above is zeros), decodes to the pixels.
TEST(EncodePngTest, VeryLongRowsRoundTripWithEveryFilter) {
  RgbaImage rgba{70000, 3, PixelVector(size_t{70000} * 3 * 4)};
  for (size_t i = 0; i < rgba.pixels.size(); ++i) {
    // Smooth runs (where Sub, Up, Average or Paeth win) between stretches of noise.
    rgba.pixels[i] = static_cast<uint8_t>((i / 40000) % 3 == 0 ? i * 2654435761u >> 13 : i / 4 + i / 280000);
  }
  for (codec::PngFilter filter :
       {codec::PngFilter::kAdaptive, codec::PngFilter::kPaeth, codec::PngFilter::kUp, codec::PngFilter::kNone}) {
    codec::PngOptions options;
    options.filter = filter;
    auto png = codec::write_png_with(rgba.pixels.data(), rgba.width, rgba.height, 4, options);
    ASSERT_OK(png);
    const RgbaImage back = decode_rgba(*png);
    EXPECT_TRUE(back.pixels == rgba.pixels) << static_cast<int>(filter);
  }
}

TEST(EncodePngTest, TheFileHoldsTheEncodedBytesAndAnyThreadCountDecodes) {
  // 1500 rows of RGBA: parallel strips, each filtering its own rows and the rows of its dictionary.
  const auto rgba = noise_image<4>(700, 1500, 9);
  const Result<std::vector<uint8_t>> png = encode_png(rgba);
  ASSERT_OK(png);
  EXPECT_TRUE(decode_rgba(*png).pixels == rgba.pixels);

  TempDir dir;
  ASSERT_OK(write_image(dir / "cut.png", rgba));
  const Result<std::vector<uint8_t>> file = read_file(dir / "cut.png");
  ASSERT_OK(file);
  EXPECT_TRUE(*file == *png);

  for (unsigned threads : {1u, 2u, 3u, 7u}) {
    codec::PngOptions options;
    options.threads = threads;
    const Result<std::vector<uint8_t>> other =
        codec::write_png_with(rgba.pixels.data(), rgba.width, rgba.height, 4, options);
    ASSERT_OK(other);
    EXPECT_TRUE(decode_rgba(*other).pixels == rgba.pixels) << threads << " threads";
  }
}

TEST(EncodePngTest, AFailedWriteEndsTheEncoding) {
  const auto rgba = noise_image<4>(700, 1500, 10);
  int writes = 0;
  const Status s = codec::write_png_to(
      rgba.pixels.data(), rgba.width, rgba.height, 4, codec::PngOptions{}, [&](std::span<const uint8_t>) {
        return ++writes == 2 ? Status::io_error("No space left on device (os error 28)") : Status();
      });
  EXPECT_ERROR_TEXT(s, "No space left on device (os error 28)");
  EXPECT_EQ(writes, 2);
}

TEST(EncodePngTest, MaskPngIsEightBitGrey) {
  GrayImage mask;
  mask.width = mask.height = 288;
  mask.pixels.assign(288 * 288, 0);
  for (size_t i = 0; i < mask.pixels.size(); i += 7) mask.pixels[i] = 255;
  auto png = encode_png(mask);
  ASSERT_OK(png);
  const auto& b = *png;
  ASSERT_GT(b.size(), 33u);
  EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
  EXPECT_EQ(b[24], 8);  // bit depth
  EXPECT_EQ(b[25], 0);  // colour type grey
  EXPECT_EQ(b[28], 0);  // not interlaced
}

TEST(EncodePngTest, RefusesEmptyOrMismatchedImages) {
  EXPECT_FALSE(encode_png(RgbaImage{}).ok());
  RgbImage bad;
  bad.width = 2;
  bad.height = 2;
  bad.pixels.resize(5);
  EXPECT_ERROR_TEXT(encode_png(bad), "pixel buffer does not match the image size");
}

TEST(EncodeJpegTest, RoundTripsWithinJpegLoss) {
  RgbImage img;
  img.width = 64;
  img.height = 48;
  img.pixels.resize(img.pixel_count() * 3);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>(i % 3 == 0 ? 200 : 40);
  auto jpg = encode_jpeg(img);
  ASSERT_OK(jpg);
  EXPECT_EQ((*jpg)[0], 0xFF);
  EXPECT_EQ((*jpg)[1], 0xD8);
  auto back = decode_image(*jpg, ImageFormat::kJpeg);
  ASSERT_OK(back);
  ASSERT_EQ(back->pixels.size(), img.pixels.size());
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    ASSERT_NEAR(back->pixels[i], img.pixels[i], 8) << i;
  }
}

// Large images are encoded in strips joined with restart markers: the result decodes to exactly
// the pixels of a single-stream encoding (strips hold whole MCU rows, tables are the same).
TEST(EncodeJpegTest, StripEncodingDecodesLikeOneStream) {
  for (auto [w, h] : {std::pair{1531u, 1003u}, std::pair{2400u, 1800u}}) {
    SCOPED_TRACE(w);
    const auto img = noise_image<3>(w, h, w);
    auto one = codec::write_jpeg_with(img.pixels.data(), w, h, 3, 75, 1);
    auto strips = codec::write_jpeg_with(img.pixels.data(), w, h, 3, 75, 6);
    ASSERT_OK(one);
    ASSERT_OK(strips);
    EXPECT_NE(*one, *strips);  // restart markers are present
    auto a = decode_image(*one, ImageFormat::kJpeg);
    auto b = decode_image(*strips, ImageFormat::kJpeg);
    ASSERT_OK(a);
    ASSERT_OK(b);
    EXPECT_EQ(b->width, w);
    EXPECT_EQ(b->height, h);
    EXPECT_TRUE(a->pixels == b->pixels);
  }
}

TEST(WriteImageTest, FormatFollowsTheExtensionAndErrorsAreReported) {
  TempDir dir;
  const auto rgba = noise_image<4>(20, 10, 1);
  ASSERT_OK(write_image(dir / "cut.PNG", rgba));
  EXPECT_TRUE(decode_rgba(load(dir / "cut.PNG")).pixels == rgba.pixels);

  const auto rgb = noise_image<3>(20, 10, 2);
  ASSERT_OK(write_image(dir / "preview.jpg", rgb));
  auto back = read_image(dir / "preview.jpg");
  ASSERT_OK(back);
  EXPECT_EQ(back->width, 20u);

  EXPECT_ERROR_TEXT(write_image(dir / "cut.jpg", rgba),
                    "The encoder or decoder for Jpeg does not support the color type `Rgba8`");
  EXPECT_ERROR_TEXT(write_image(dir / "cut.txt", rgba),
                    "The file extension `.\"txt\"` was not recognized as an image format");
  EXPECT_ERROR_TEXT(write_image(dir / "cut", rgba), "The image format could not be determined");
  EXPECT_ERROR_TEXT(write_image(dir / "missing" / "cut.png", rgba), testing::missing_folder_error());
  // Replacing an existing file leaves no temporary file behind.
  ASSERT_OK(write_image(dir / "cut.PNG", rgba));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace spotra

namespace spotra {
namespace {

// Inputs that once crashed or hung a decoder under the fuzzer (common/fuzz/regressions/<format>/)
// decode to an image or an error, quickly.
TEST(DecoderRegressionTest, FuzzerFindingsDecodeOrFailCleanly) {
  const std::pair<const char*, ImageFormat> formats[] = {{"png", ImageFormat::kPng},   {"jpeg", ImageFormat::kJpeg},
                                                         {"gif", ImageFormat::kGif},   {"webp", ImageFormat::kWebp},
                                                         {"tiff", ImageFormat::kTiff}, {"bmp", ImageFormat::kBmp}};
  const std::filesystem::path root = path_from_utf8(SPOTRA_FUZZ_REGRESSIONS);
  for (const auto& [name, format] : formats) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(root / name, ec)) {
      SCOPED_TRACE(entry.path().string());
      auto bytes = read_file(entry.path());
      ASSERT_OK(bytes);
      auto img = decode_image(*bytes, format);
      if (img.ok()) {
        EXPECT_EQ(img->pixels.size(), img->pixel_count() * 3);
      } else {
        EXPECT_FALSE(img.message().empty());
      }
    }
  }
}

}  // namespace
}  // namespace spotra
