// Tiny files of very wide, short images, written into a test folder: a 1-bit grey PNG of
// 100,000,000 x 1 pixels (17 KB), an RGB PNG of 20,000,000 x 1, an animated WebP whose canvas is
// 8,847,361 x 5 pixels (a 7 x 5 animation with its canvas width changed; 248 bytes) and, for the
// benchmark, a 1-bit grey PNG of 536,870,912 x 1 (inside the decode limit in its own colour type,
// 1.6 GB as RGB). Each opened once cost minutes and gigabytes. For tests and benchmarks;
// header-only; uses zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace spotra::testing {

struct WideImageFile {
  std::string name;  // file name inside the folder
  uint32_t width = 0;
  uint32_t height = 0;
  size_t pixels() const { return size_t{width} * height; }
};

namespace wide_detail {

inline void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}

inline void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// A one-row PNG whose row holds `row_bytes` bytes made by byte(i), compressed as it is made.
template <typename Byte>
std::vector<uint8_t> one_row_png(uint32_t width, uint8_t depth, uint8_t colour, size_t row_bytes, Byte byte) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  be32(ihdr, width), be32(ihdr, 1);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<uint8_t> idat, piece(1 << 20), block(1 << 16);
  for (size_t at = 0, filter_byte = 1; at < row_bytes || filter_byte;) {
    size_t n = 0;
    if (filter_byte) piece[n++] = 0, filter_byte = 0;  // filter type None
    for (; n < piece.size() && at < row_bytes; ++n, ++at) piece[n] = byte(at);
    z.next_in = piece.data();
    z.avail_in = static_cast<uInt>(n);
    const int flush = at < row_bytes ? Z_NO_FLUSH : Z_FINISH;
    int rc = Z_OK;
    do {
      z.next_out = block.data();
      z.avail_out = static_cast<uInt>(block.size());
      rc = deflate(&z, flush);
      idat.insert(idat.end(), block.data(), block.data() + (block.size() - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  png_chunk(out, "IDAT", idat);
  png_chunk(out, "IEND", {});
  return out;
}

// A 1-bit grey row: a run of white every 32,768 pixels, black between.
inline std::vector<uint8_t> grey1_png(uint32_t width) {
  return one_row_png(width, 1, 0, (size_t{width} + 7) / 8,
                     [](size_t i) { return static_cast<uint8_t>(i % 4096 < 64 ? 0xFF : 0x00); });
}

// An RGB row: a light stretch every 10,000 pixels on a dark ground.
inline std::vector<uint8_t> rgb_png(uint32_t width) {
  return one_row_png(width, 8, 2, size_t{width} * 3,
                     [](size_t i) { return static_cast<uint8_t>(i / 3 % 10000 < 100 ? 200 : 30 + i % 3); });
}

// A lossless animated WebP of two 7 x 5 frames (as Pillow writes one) whose canvas width is set to
// `width`: the decoder gives the canvas, the frames at its left end, the rest transparent.
inline std::vector<uint8_t> wide_animated_webp(uint32_t width) {
  std::vector<uint8_t> w = {
      0x52, 0x49, 0x46, 0x46, 0xf0, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38, 0x58, 0x0a, 0x00,
      0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x04, 0x00, 0x00, 0x41, 0x4e, 0x49, 0x4d, 0x06, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x4e, 0x4d, 0x46, 0x94, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x04, 0x00, 0x00, 0x64, 0x00, 0x00, 0x02, 0x56, 0x50, 0x38, 0x4c,
      0x7c, 0x00, 0x00, 0x00, 0x2f, 0x06, 0x00, 0x01, 0x00, 0x17, 0x81, 0x90, 0x8d, 0x24, 0x9d, 0x54, 0x09, 0xde,
      0x65, 0x74, 0xd7, 0xe5, 0x69, 0x14, 0xb6, 0x6d, 0xdb, 0xc6, 0x3a, 0x04, 0x74, 0x10, 0x4d, 0x6d, 0xed, 0xf8,
      0xcf, 0xb9, 0x0d, 0xfe, 0x0c, 0x7f, 0x06, 0x19, 0x8c, 0x66, 0x0d, 0xcd, 0x46, 0x19, 0x64, 0x90, 0x41, 0x83,
      0xf9, 0x8f, 0x1b, 0xf1, 0xff, 0xe1, 0xcd, 0x0d, 0xa0, 0xc2, 0x0e, 0x15, 0x00, 0x2a, 0xed, 0x7c, 0x95, 0x00,
      0xaa, 0xec, 0x3c, 0x55, 0x00, 0xaa, 0xd9, 0xb9, 0xaa, 0x01, 0xa8, 0x6e, 0xe7, 0xa8, 0x0e, 0xa0, 0xa6, 0x9d,
      0xa5, 0x26, 0x00, 0x30, 0x08, 0x00, 0xb0, 0x6c, 0x6c, 0xb6, 0xad, 0x33, 0xa2, 0xff, 0x01, 0xa8, 0xf2, 0x65,
      0xde, 0x88, 0x9b, 0xd8, 0xf6, 0x8b, 0x85, 0x4d, 0xfd, 0x7c, 0x44, 0xba, 0x3c, 0xae, 0x9f, 0xe9, 0x50, 0xd7,
      0x03, 0x01, 0x41, 0x4e, 0x4d, 0x46, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00,
      0x00, 0x04, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x56, 0x50, 0x38, 0x4c, 0x0f, 0x00, 0x00, 0x00, 0x2f, 0x06,
      0x00, 0x01, 0x00, 0x07, 0x10, 0xfd, 0x8f, 0xfe, 0x07, 0x22, 0xa2, 0xff, 0x01, 0x00};
  // VP8X: canvas width - 1 in three little-endian bytes at offset 24.
  const uint32_t stored = width - 1;
  w[24] = static_cast<uint8_t>(stored), w[25] = static_cast<uint8_t>(stored >> 8),
  w[26] = static_cast<uint8_t>(stored >> 16);
  return w;
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace wide_detail

// Writes the files into `dir` and lists them; `largest` adds the 536,870,912 x 1 PNG.
inline std::vector<WideImageFile> write_wide_images(const std::filesystem::path& dir, bool largest) {
  using namespace wide_detail;
  std::vector<WideImageFile> files = {
      {"grey1_100M.png", 100000000, 1}, {"rgb_20M.png", 20000000, 1}, {"anim_wide.webp", 8847361, 5}};
  write_bytes(dir / files[0].name, grey1_png(files[0].width));
  write_bytes(dir / files[1].name, rgb_png(files[1].width));
  write_bytes(dir / files[2].name, wide_animated_webp(files[2].width));
  if (largest) {
    files.push_back({"grey1_536M.png", 536870912, 1});
    write_bytes(dir / files[3].name, grey1_png(files[3].width));
  }
  return files;
}

}  // namespace spotra::testing
