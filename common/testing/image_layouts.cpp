#include "common/testing/image_layouts.h"

#include <gtest/gtest.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

namespace spotra::testing {

RgbImage palette_picture(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t i = (x * 3 + y * 29 + x * y) % 251;
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>(i * 37 % 256);
      p[1] = static_cast<uint8_t>(i * 91 % 256);
      p[2] = static_cast<uint8_t>(255 - i);
    }
  }
  return image;
}

RgbImage photo_picture(uint32_t width, uint32_t height, uint32_t seed) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t{y} * width + x) * 3];
      p[0] = static_cast<uint8_t>((x * 2 + y + rng() % 24) & 0xFF);
      p[1] = static_cast<uint8_t>((y * 3 + rng() % 24) & 0xFF);
      p[2] = static_cast<uint8_t>((x * y / 8 + rng() % 24) & 0xFF);
    }
  }
  return image;
}

const char* jpeg_coding_name(JpegCoding coding) {
  switch (coding) {
    case JpegCoding::kBaseline:
      return "baseline";
    case JpegCoding::kRestartMarkers:
      return "restart markers";
    case JpegCoding::kScanPerComponent:
      return "a scan per component";
    case JpegCoding::kProgressive:
      return "progressive";
    case JpegCoding::kGreyProgressive:
      return "grey progressive";
    case JpegCoding::kArithmetic:
      return "arithmetic";
  }
  return "?";
}

namespace {

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  ADD_FAILURE() << "libjpeg: " << text;
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Compresses into `*out` (malloc'ed by libjpeg); false after a libjpeg error.
bool compress(jpeg_compress_struct& cinfo, JpegErrors& errors, const RgbImage& image, JpegCoding coding,
              unsigned char** out, unsigned long* size, std::vector<uint8_t>& row) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  const bool grey = coding == JpegCoding::kGreyProgressive;
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  static const jpeg_scan_info SCAN_PER_COMPONENT[] = {
      {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  switch (coding) {
    case JpegCoding::kBaseline:
      break;
    case JpegCoding::kRestartMarkers:
      cinfo.restart_in_rows = 1;
      break;
    case JpegCoding::kScanPerComponent:
      cinfo.scan_info = SCAN_PER_COMPONENT;
      cinfo.num_scans = 3;
      break;
    case JpegCoding::kProgressive:
    case JpegCoding::kGreyProgressive:
      jpeg_simple_progression(&cinfo);
      break;
    case JpegCoding::kArithmetic:
      cinfo.arith_code = TRUE;
      break;
  }
  jpeg_start_compress(&cinfo, TRUE);
  row.resize(size_t{image.width} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = &image.pixels[size_t{cinfo.next_scanline} * image.width * 3];
    if (grey) {
      for (uint32_t x = 0; x < image.width; ++x) row[x] = src[x * 3 + 1];
    } else {
      std::memcpy(row.data(), src, row.size());
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  return true;
}

}  // namespace

std::vector<uint8_t> jpeg_file(const RgbImage& image, JpegCoding coding) {
  jpeg_compress_struct cinfo{};
  JpegErrors errors{};
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_failed;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row;
  const bool ok = compress(cinfo, errors, image, coding, &out, &size, row);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> bytes;
  if (ok && out != nullptr) bytes.assign(out, out + size);
  std::free(out);
  return bytes;
}

namespace {

// A TIFF file in memory for libtiff's client procedures.
struct MemoryFile {
  std::vector<uint8_t> bytes;
  size_t position = 0;
};

tmsize_t memory_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  const size_t n = std::min(static_cast<size_t>(size), f->bytes.size() - std::min(f->position, f->bytes.size()));
  if (n > 0) std::memcpy(buf, f->bytes.data() + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  const size_t n = static_cast<size_t>(size);
  if (f->bytes.size() < f->position + n) f->bytes.resize(f->position + n);
  std::memcpy(f->bytes.data() + f->position, buf, n);
  f->position += n;
  return size;
}

toff_t memory_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  const size_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->bytes.size() : 0;
  f->position = base + static_cast<size_t>(off);
  return f->position;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// The stored samples of pixel (x, y): RGB (8 or 16 bits) with alpha, or a palette index.
void put_pixel(const RgbImage& image, const TiffLayout& layout, const std::map<uint32_t, uint8_t>& indices, uint32_t x,
               uint32_t y, std::vector<uint16_t>& samples) {
  const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 3];
  samples.clear();
  if (layout.palette) {
    samples.push_back(indices.at(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]));
    return;
  }
  const uint16_t scale = layout.bits == 16 ? 257 : 1;
  for (int c = 0; c < 3; ++c) samples.push_back(static_cast<uint16_t>(p[c] * scale));
  if (layout.alpha) samples.push_back(static_cast<uint16_t>(((x * 40 + y) % 256) * scale));
}

}  // namespace

std::vector<uint8_t> tiff_file(const RgbImage& image, const TiffLayout& layout) {
  MemoryFile file;
  TIFF* tif = TIFFClientOpen("picture", "w", &file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                             memory_map, memory_unmap);
  if (tif == nullptr) {
    ADD_FAILURE() << "libtiff cannot write";
    return {};
  }
  std::map<uint32_t, uint8_t> indices;
  std::vector<uint16_t> colour_map(3 * 256, 0);
  if (layout.palette) {
    for (size_t i = 0; i < image.pixel_count(); ++i) {
      const uint8_t* p = &image.pixels[i * 3];
      const uint32_t key = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      if (indices.count(key) != 0) continue;
      if (indices.size() == 256) {
        ADD_FAILURE() << "more than 256 colours for a palette";
        TIFFClose(tif);
        return {};
      }
      const auto index = static_cast<uint8_t>(indices.size());
      indices[key] = index;
      for (int c = 0; c < 3; ++c) colour_map[c * 256 + index] = static_cast<uint16_t>(p[c] * 257);
    }
  }
  const uint16_t samples = layout.palette ? 1 : layout.alpha ? 4 : 3;
  const int bits = layout.palette ? 8 : layout.bits;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.palette ? PHOTOMETRIC_PALETTE : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compressed ? COMPRESSION_LZW : COMPRESSION_NONE);
  if (layout.palette) TIFFSetField(tif, TIFFTAG_COLORMAP, &colour_map[0], &colour_map[256], &colour_map[512]);
  if (layout.alpha) {
    const uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (layout.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, layout.orientation);
  if (layout.tile != 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.tile);
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 layout.rows_per_strip != 0 ? layout.rows_per_strip : TIFFDefaultStripSize(tif, 0));
  }

  // Each block (strip or tile) of each plane is filled sample by sample, then written whole;
  // parts of edge tiles outside the image stay zero.
  const uint32_t block_width = layout.tile != 0 ? layout.tile : image.width;
  uint32_t block_height = layout.tile;
  if (layout.tile == 0) TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &block_height);
  block_height = std::min(block_height, layout.tile != 0 ? layout.tile : image.height);
  const int planes = layout.separate ? samples : 1;
  const int per_pixel = layout.separate ? 1 : samples;
  const size_t sample_bytes = static_cast<size_t>(bits / 8);
  std::vector<uint8_t> block;
  std::vector<uint16_t> pixel;
  bool ok = true;
  for (int plane = 0; plane < planes && ok; ++plane) {
    for (uint32_t y0 = 0; y0 < image.height && ok; y0 += block_height) {
      for (uint32_t x0 = 0; x0 < image.width && ok; x0 += block_width) {
        const uint32_t rows = layout.tile != 0 ? block_height : std::min(block_height, image.height - y0);
        block.assign(size_t{block_width} * rows * per_pixel * sample_bytes, 0);
        for (uint32_t y = y0; y < std::min(y0 + rows, image.height); ++y) {
          for (uint32_t x = x0; x < std::min(x0 + block_width, image.width); ++x) {
            put_pixel(image, layout, indices, x, y, pixel);
            for (int s = 0; s < per_pixel; ++s) {
              const uint16_t v = pixel[static_cast<size_t>(layout.separate ? plane : s)];
              const size_t at = ((size_t{y - y0} * block_width + (x - x0)) * per_pixel + s) * sample_bytes;
              if (sample_bytes == 2) {
                std::memcpy(&block[at], &v, 2);  // native order: libtiff writes it as the file's
              } else {
                block[at] = static_cast<uint8_t>(v);
              }
            }
          }
        }
        const auto sample = static_cast<uint16_t>(plane);
        const auto size = static_cast<tmsize_t>(block.size());
        if (layout.tile != 0) {
          ok = TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x0, y0, 0, sample), block.data(), size) >= 0;
        } else {
          ok = TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y0, sample), block.data(), size) >= 0;
        }
      }
    }
  }
  TIFFClose(tif);
  if (!ok) {
    ADD_FAILURE() << "libtiff could not write " << layout.name;
    return {};
  }
  return std::move(file.bytes);
}

}  // namespace spotra::testing
