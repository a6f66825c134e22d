// JPEG and TIFF files of one picture in the ways those formats can store it, written with libjpeg
// and libtiff at test time: the decoders must read every layout to the same pixels, and refuse a
// JPEG cut short wherever it is cut. For tests.
#pragma once

#include <cstdint>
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

}  // namespace spotra::testing
