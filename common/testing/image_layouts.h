// JPEG and TIFF files of one picture in the ways those formats can store it, written with libjpeg
// and libtiff at test time: the decoders must read every layout to the same pixels, and refuse a
// JPEG cut short wherever it is cut. PNG files with the damage that an interrupted download or
// copy leaves, written with zlib, which the decoder must refuse (or may read whole). For tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/image.h"

namespace spotra::testing {

// A picture of `width` x `height` with at most 251 colours (so a palette TIFF holds it exactly)
// and no symmetry (so a flipped or turned copy differs from it).
RgbImage palette_picture(uint32_t width, uint32_t height);

// A picture like a photo: gradients with noise, so that a JPEG of it has data in every block.
RgbImage photo_picture(uint32_t width, uint32_t height, uint32_t seed);

enum class JpegCoding {
  kBaseline,          // one interleaved scan, Huffman coded
  kRestartMarkers,    // baseline with a restart marker after every row of MCUs
  kScanPerComponent,  // sequential, one scan for each colour component
  kProgressive,       // libjpeg's usual progressive script (ten scans)
  kGreyProgressive,   // one grey component, progressive
  kArithmetic,        // one interleaved scan, arithmetic coded
};

const char* jpeg_coding_name(JpegCoding coding);

// The whole file, quality 90, with its end marker. The grey coding stores the picture's green.
std::vector<uint8_t> jpeg_file(const RgbImage& image, JpegCoding coding);

// How a TIFF stores the picture.
struct TiffLayout {
  std::string name;
  uint32_t tile = 0;            // tile width and height; 0: strips
  uint32_t rows_per_strip = 0;  // 0: libtiff's choice
  bool palette = false;         // colour map of the picture's colours, 8-bit indices
  int bits = 8;                 // 8 or 16 bits a sample (RGB)
  bool alpha = false;           // an unassociated alpha sample after RGB, varying
  bool separate = false;        // each sample in a plane of its own
  bool compressed = false;      // LZW instead of no compression
  uint16_t orientation = 0;     // the Orientation tag, 1 to 8; 0: no tag
};

// The whole TIFF file. A palette layout needs a picture of at most 256 colours.
std::vector<uint8_t> tiff_file(const RgbImage& image, const TiffLayout& layout);

// Appends a PNG chunk: length, type, data and the CRC of type and data.
void put_png_chunk(std::vector<uint8_t>& out, const char* type, std::span<const uint8_t> data);

// An 8-bit RGB PNG of the picture, rows unfiltered, compressed at zlib `level` (0: stored blocks)
// with `extra` zero bytes after the rows in the stream. The stream is split over `idat_chunks`
// IDAT chunks (at least 2), the last holding only the stream's Adler-32, as this program's PNG
// writer ends its files; IEND follows.
std::vector<uint8_t> png_file(const RgbImage& image, int idat_chunks, int level, size_t extra = 0);

// The PNG file `png` with its zlib stream split over `idat_chunks` IDAT chunks as png_file() splits
// it, and IEND after them (other chunks after the image data are dropped).
std::vector<uint8_t> in_idat_chunks(const std::vector<uint8_t>& png, int idat_chunks);

// A PNG file of damaged_png_picture() as this program writes it, in 8 IDAT chunks, with one kind of
// damage, and what reading it must say.
struct DamagedPng {
  std::string name;
  std::vector<uint8_t> bytes;
  std::string expected;  // the codecs' text, or "" when the file reads to the picture whole
};

// photo_picture(320, 240, 36).
RgbImage damaged_png_picture();

// Zeros from 90% or 97% of the file to its end, or over the last IDAT chunk (or its data); a
// flipped bit in an IDAT chunk's data (in stored blocks, so that only the checksums can tell),
// with the chunk's CRC left or made to match; a wrong CRC on an IDAT chunk or IHDR; cuts inside the
// image data. And what a reader may ignore: a missing IEND, a cut after the last IDAT chunk, a
// damaged chunk after the image data or an ancillary one before it.
std::vector<DamagedPng> damaged_pngs();

}  // namespace spotra::testing
