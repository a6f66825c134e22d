/*
 * Tests opening images and the answer text. A small PNG writer builds files that declare a size
 * but carry no pixels, showing that an oversized image is refused with the memory-limit text
 * behind the "cannot open" prefix. One real 4x3 PNG is copied under many names to show the decoder
 * is picked by extension alone. The last test pins the find_objects text, pixel boxes and score
 * rounding.
 */
#include "mcp/tool_stages.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/image_codecs.h"
#include "common/testing/status_matchers.h"
#include "common/testing/temp_dir.h"

namespace spotra::mcp {
namespace {

namespace fs = std::filesystem;

// Bitwise CRC-32 with the reflected polynomial, as PNG uses. 0u - (crc & 1u) is all ones when the
// low bit is set and zero otherwise, so the polynomial is applied only then.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Most significant byte first, the byte order PNG lengths, sizes and CRCs use.
void put32(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

// The length counts only the data, while the CRC covers the type and the data but not the length.
void chunk(std::string& png, const std::string& type, const std::string& data) {
  put32(png, static_cast<uint32_t>(data.size()));
  const std::string body = type + data;
  png += body;
  put32(png, crc32(body));
}

// A PNG that only declares its size: a header and no pixel data.
std::string png_header_only(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t color_type) {
  // The eight-byte PNG signature every PNG file starts with.
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  // Compression, filter and interlace methods, all zero.
  ihdr += std::string(3, '\0');
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));  // an empty zlib stream
  chunk(png, "IEND", "");
  return png;
}

TEST(OpenRgbImageTest, FormatByExtensionWithTheCodecsTexts) {
  spotra::testing::TempDir dir;
  // 4 x 3 pixels at 3 bytes each is 36 bytes, all set to 9.
  RgbImage image{4, 3, PixelVector(4 * 3 * 3, 9)};
  ASSERT_OK(write_image(dir / "real.png", image));
  const struct {
    const char* name;
    const char* error;  // nullptr: opens
  } cases[] = {
      // Every name differs from the others in more than case: some file systems ignore case.
      {"photo.PNG", nullptr},
      {"shot.Png", nullptr},
      {"anim.apng", nullptr},
      {".png", "The image format could not be determined"},
      {"bare", "The image format could not be determined"},
      {"dot.", "The image format could not be determined"},
      {"notes.txt", "The file extension `.\"txt\"` was not recognized as an image format"},
      {"LOUD.TXT", "The file extension `.\"TXT\"` was not recognized as an image format"},
      {"picture.tga", "The image format Tga is not supported"},
      {"picture.pgm", "The image format Pnm is not supported"},
      {"picture.exr", "The image format OpenExr is not supported"},
      {"picture.ff", "The image format Farbfeld is not supported"},
      {"picture.avif", "The image format Avif is not supported"},
  };
  for (const auto& c : cases) {
    // Every copy has the same bytes, so only the name can change the outcome.
    fs::copy_file(dir / "real.png", dir / c.name);
    const std::string path = (dir / c.name).string();
    Result<RgbImage> r = open_rgb_image(path);
    if (c.error == nullptr) {
      ASSERT_OK(r);
      // A decoded width of 4 shows the real pixels were read, not just that the call succeeded.
      EXPECT_EQ(r->width, 4u);
    } else {
      EXPECT_ERROR_TEXT(r, "cannot open " + path + ": " + c.error);
    }
  }
  // The content never changes the choice: a PNG named .jpg goes to the JPEG decoder and fails.
  fs::copy_file(dir / "real.png", dir / "real.jpg");
  Result<RgbImage> r = open_rgb_image((dir / "real.jpg").string());
  EXPECT_FALSE(r.ok());
  // rfind with position 0 is a prefix test, so only the path prefix is pinned and the JPEG
  // decoder's own text is left free.
  EXPECT_EQ(r.message().rfind("cannot open " + (dir / "real.jpg").string() + ": ", 0), 0u);
}

TEST(OpenRgbImageTest, HugeDeclaredSizeIsRefusedBeforeDecoding) {
  spotra::testing::TempDir dir;
  // 16-bit RGBA, 8192 x 8193: 8 bytes a pixel, just over 512 MiB.
  std::ofstream(dir / "huge.png", std::ios::binary) << png_header_only(8192, 8193, 16, 6);
  const std::string path = (dir / "huge.png").string();
  // 8192 x 8193 x 8 = 536,936,448 bytes, one 65,536-byte row more than 512 MiB (536,870,912).
  EXPECT_ERROR_TEXT(open_rgb_image(path), "cannot open " + path + ": Memory limit exceeded");
}

TEST(AnswerTextTest, FindObjectsText) {
  Detection a;
  a.score = 0.9137f;
  a.bbox = {0.4023f, 0.2995f, 0.6719f, 0.5091f};
  Detection b;
  b.score = 0.5f;
  b.bbox = {0.0195f, 0.3177f, 0.2002f, 0.4557f};
  // 0.9137 prints as 0.91 and 0.5 as 0.50; the boxes scale by 1024 wide and 768 high.
  EXPECT_EQ(answer_find_objects({a, b}, "red car", 1024, 768),
            "Found 2 instance(s) of 'red car':\n"
            "#1: score 0.91, bounding box px [left 412, top 230, right 688, bottom 391]\n"
            "#2: score 0.50, bounding box px [left 20, top 244, right 205, bottom 350]\n"
            "Image size: 1024x768");
  // On 10 x 20 the box 0.0195, 0.3177, 0.2002, 0.4557 scales to 0.195, 6.354, 2.002, 9.114, giving
  // 0, 6, 2, 9. The quote and trailing space in the object are copied verbatim.
  EXPECT_EQ(answer_find_objects({b}, "it's ", 10, 20),
            "Found 1 instance(s) of 'it's ':\n#1: score 0.50, bounding box px [left 0, top 6, right 2, bottom 9]\n"
            "Image size: 10x20");
  // 0.125 and 0.875 are exact ties, rounded to the even digit: 0.12 and 0.88.
  EXPECT_EQ(score_text(0.125f), "0.12");
  EXPECT_EQ(score_text(0.875f), "0.88");
  EXPECT_EQ(score_text(1.0f), "1.00");
  EXPECT_EQ(score_text(0.996f), "1.00");
}

}  // namespace
}  // namespace spotra::mcp
