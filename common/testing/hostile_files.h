// Files that once hung, flooded or starved a program that opened them as images, written into a
// test folder: entries that are not regular files, a valid PNG followed by a gigabyte of (sparse)
// padding, tiny files that declare 23170 x 23170 pixels and end at once, and a GIF whose frame is
// far larger than its screen. Each comes with what opening it must say. For tests; header-only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/image.h"
#include "common/image_codecs.h"

namespace spotra::testing {

struct HostileFile {
  std::string name;      // file name inside the folder
  std::string expected;  // the start of the codecs' text, or "" for an image that opens
  bool opens = false;    // true: the file is a 3 x 2 image that must open
};

namespace hostile_detail {

inline uint32_t crc32(const uint8_t* data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
}
inline void le16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x)), v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void le32(std::vector<uint8_t>& v, uint32_t x) { le16(v, x & 0xFFFF), le16(v, x >> 16); }

inline void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(out, crc32(out.data() + start, out.size() - start));
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace hostile_detail

// 74 bytes: a 1-bit grey PNG of 23170 x 23170 pixels whose compressed data is an empty stream.
inline std::vector<uint8_t> png_bomb() {
  using namespace hostile_detail;
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  be32(ihdr, 23170), be32(ihdr, 23170);
  ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  // An empty zlib stream followed by a few bytes of nothing (stored block header left unfinished).
  png_chunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  png_chunk(out, "IEND", {});
  return out;
}

// 138 bytes: the same picture as an uncompressed 1-bit TIFF in one strip of which 16 bytes exist.
inline std::vector<uint8_t> tiff_bomb() {
  using namespace hostile_detail;
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    le16(t, tag), le16(t, type), le32(t, 1);
    if (type == 3)
      le16(t, value), le16(t, 0);
    else
      le32(t, value);
  };
  le16(t, 9);
  entry(256, 4, 23170);  // ImageWidth
  entry(257, 4, 23170);  // ImageLength
  entry(258, 3, 1);      // BitsPerSample
  entry(259, 3, 1);      // Compression: none
  entry(262, 3, 1);      // Photometric: min-is-black
  entry(273, 4, 122);    // StripOffsets
  entry(277, 3, 1);      // SamplesPerPixel
  entry(278, 4, 23170);  // RowsPerStrip
  entry(279, 4, 16);     // StripByteCounts
  le32(t, 0);
  t.resize(138, 0);
  return t;
}

// A GIF with a 1 x 1 logical screen and a first frame of 65535 x 65535 pixels (its data cut short:
// the frame must be refused before any of it is decoded).
inline std::vector<uint8_t> gif_frame_bomb() {
  using namespace hostile_detail;
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  le16(g, 1), le16(g, 1);
  g.insert(g.end(), {0x80, 0, 0, 0, 0, 0, 255, 255, 255});  // two-colour global table
  g.push_back(0x2C);
  le16(g, 0), le16(g, 0), le16(g, 65535), le16(g, 65535);
  g.insert(g.end(), {0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B});
  return g;
}

// Writes the hostile files into `dir` and lists them. `links_to_own_descriptors` adds in.png and
// out.png, links to /proc/self/fd/0 and /proc/self/fd/1 (for a program whose standard input and
// output are pipes).
inline std::vector<HostileFile> write_hostile_files(const std::filesystem::path& dir, bool links_to_own_descriptors) {
  namespace fs = std::filesystem;
  using namespace hostile_detail;
  std::vector<HostileFile> files;
  if (::mkfifo((dir / "f.png").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  files.push_back({"f.png", "not a regular file (a named pipe)"});
  fs::create_symlink("/dev/zero", dir / "zero.png");
  files.push_back({"zero.png", "not a regular file (a character device)"});
  if (links_to_own_descriptors) {
    fs::create_symlink("/proc/self/fd/0", dir / "in.png");
    files.push_back({"in.png", "not a regular file (a named pipe)"});
    fs::create_symlink("/proc/self/fd/1", dir / "out.png");
    files.push_back({"out.png", "not a regular file (a named pipe)"});
  }
  fs::create_directory(dir / "folder.png");
  files.push_back({"folder.png", "Is a directory (os error 21)"});
  // A 3 x 2 image and then 1 GiB of padding that no decoder needs (a hole: no disk is used).
  RgbImage small{3, 2, PixelVector(3 * 2 * 3, 200)};
  auto png = encode_png(small);
  if (!png.ok()) throw std::runtime_error(png.message());
  write_bytes(dir / "padded.png", *png);
  fs::resize_file(dir / "padded.png", png->size() + (uint64_t{1} << 30));
  files.push_back({"padded.png", "", true});
  write_bytes(dir / "bomb.png", png_bomb());
  files.push_back({"bomb.png", "PNG: "});
  write_bytes(dir / "bomb.tif", tiff_bomb());
  files.push_back({"bomb.tif", "TIFF: "});
  write_bytes(dir / "bomb.gif", gif_frame_bomb());
  files.push_back({"bomb.gif", "Memory limit exceeded"});
  return files;
}

}  // namespace spotra::testing
