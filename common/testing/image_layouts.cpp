/*
 * Builds image files in memory for the codec tests. Two deterministic pictures are the input: one
 * with at most 251 colours, so it fits a palette, and one with noise. jpeg_file drives libjpeg,
 * using a setjmp/longjmp pair to get out of its errors. tiff_file drives libtiff through
 * procedures that read and write a MemoryFile. The PNG helpers find chunks by walking their length
 * fields and split a zlib stream over any number of IDAT chunks. damaged_pngs builds on all of
 * these to list broken files with the text the decoder must give. Writer failures are reported to
 * gtest and give an empty vector.
 */
#include "common/testing/image_layouts.h"

#include <gtest/gtest.h>
#include <stdio.h>  // jpeglib.h needs FILE
#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "common/image_codecs.h"

namespace spotra::testing {

RgbImage palette_picture(uint32_t width, uint32_t height) {
  RgbImage image{width, height, PixelVector(size_t{width} * height * 3)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // i stays in 0..250 and the blue channel is 255 - i, so each i gives its own colour. For
      // example x = 1, y = 1 gives i = 33 and the colour (197, 187, 222).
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
  // The same seed gives the same picture. Each channel is a gradient plus 0..23 of noise, wrapped
  // to 8 bits by the mask.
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
  // Reached only for a value outside the enumerators.
  return "?";
}

namespace {

struct JpegErrors {
  // Must stay the first member: jpeg_failed casts cinfo->err, which points at it, back to the
  // whole JpegErrors.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg's error_exit must not return. This one records a test failure and jumps back to the
// setjmp in compress.
[[noreturn]] void jpeg_failed(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  ADD_FAILURE() << "libjpeg: " << text;
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Compresses into `*out` (malloc'ed by libjpeg); false after a libjpeg error.
bool compress(jpeg_compress_struct& cinfo, JpegErrors& errors, const RgbImage& image, JpegCoding coding,
              unsigned char** out, unsigned long* size, std::vector<uint8_t>& row) {
  // A libjpeg error lands here with a nonzero value. The row buffer lives in the caller, so the
  // jump leaves no object of this frame to destroy.
  if (setjmp(errors.jump)) return false;
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  const bool grey = coding == JpegCoding::kGreyProgressive;
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // jpeg_set_defaults overwrites the quality, scan and restart settings, so these are all set
  // after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Each scan carries one component over all 64 coefficients with no successive approximation,
  // which gives a sequential file that is not interleaved.
  static const jpeg_scan_info SCAN_PER_COMPONENT[] = {
      {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
  switch (coding) {
    case JpegCoding::kBaseline:
      break;
    case JpegCoding::kRestartMarkers:
      // One restart marker after every row of MCUs.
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
  // Sized for three samples even for grey; the grey path fills only the first width bytes.
  row.resize(size_t{image.width} * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* src = &image.pixels[size_t{cinfo.next_scanline} * image.width * 3];
    if (grey) {
      // Grey files take the green sample of each pixel.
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
  // The error manager is set before jpeg_create_compress runs inside compress, so that errors from
  // creation also reach jpeg_failed.
  cinfo.err = jpeg_std_error(&errors.pub);
  errors.pub.error_exit = jpeg_failed;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row;
  const bool ok = compress(cinfo, errors, image, coding, &out, &size, row);
  // Runs after both success and failure. The buffer from jpeg_mem_dest is released with free,
  // since libjpeg allocated it with malloc.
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
  // A seek may move this past the end of bytes. A read there gives 0 bytes, and a write grows the
  // vector.
  size_t position = 0;
};

tmsize_t memory_read(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  // The bytes left are 0 when position lies past the end, so the subtraction cannot wrap.
  const size_t n = std::min(static_cast<size_t>(size), f->bytes.size() - std::min(f->position, f->bytes.size()));
  if (n > 0) std::memcpy(buf, f->bytes.data() + f->position, n);
  f->position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t memory_write(thandle_t h, void* buf, tmsize_t size) {
  auto* f = static_cast<MemoryFile*>(h);
  const size_t n = static_cast<size_t>(size);
  // Any gap between the old end and position is filled with zeros.
  if (f->bytes.size() < f->position + n) f->bytes.resize(f->position + n);
  std::memcpy(f->bytes.data() + f->position, buf, n);
  f->position += n;
  return size;
}

toff_t memory_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  // Any other whence value is taken as SEEK_SET.
  const size_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->bytes.size() : 0;
  f->position = base + static_cast<size_t>(off);
  return f->position;
}

int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
// Returns 0 for no mapping, so libtiff reads through memory_read.
int memory_map(thandle_t, void**, toff_t*) { return 0; }
void memory_unmap(thandle_t, void*, toff_t) {}

// The stored samples of pixel (x, y): RGB (8 or 16 bits) with alpha, or a palette index.
void put_pixel(const RgbImage& image, const TiffLayout& layout, const std::map<uint32_t, uint8_t>& indices, uint32_t x,
               uint32_t y, std::vector<uint16_t>& samples) {
  const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 3];
  samples.clear();
  if (layout.palette) {
    // The colour is packed as 0xRRGGBB and looked up in the index table that tiff_file built from
    // every pixel.
    samples.push_back(indices.at(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]));
    return;
  }
  // Multiplying by 257 maps 0..255 onto 0..65535; 255 becomes 65535.
  const uint16_t scale = layout.bits == 16 ? 257 : 1;
  for (int c = 0; c < 3; ++c) samples.push_back(static_cast<uint16_t>(p[c] * scale));
  // The alpha is a pattern that depends only on the position. For example x = 2, y = 3 gives 83,
  // which is 21331 at 16 bits.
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
  // Indices go to colours in the order of their first appearance. The map holds 16-bit values by
  // channel: red in 0..255, green in 256..511 and blue in 512..767.
  if (layout.palette) {
    for (size_t i = 0; i < image.pixel_count(); ++i) {
      const uint8_t* p = &image.pixels[i * 3];
      const uint32_t key = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
      if (indices.count(key) != 0) continue;
      // A 257th colour is a failure. The handle is closed so that libtiff does not leak it.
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
  // Palette files always use one 8-bit sample. The layout's bit depth applies only to RGB and
  // RGBA.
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
    // With no count given, libtiff picks the number of rows per strip itself.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 layout.rows_per_strip != 0 ? layout.rows_per_strip : TIFFDefaultStripSize(tif, 0));
  }

  // Each block (strip or tile) of each plane is filled sample by sample, then written whole;
  // parts of edge tiles outside the image stay zero.
  const uint32_t block_width = layout.tile != 0 ? layout.tile : image.width;
  uint32_t block_height = layout.tile;
  // The rows per strip are read back from the tag, because libtiff may have chosen the value.
  if (layout.tile == 0) TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &block_height);
  // A strip never counts more rows than the image has.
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
        // The last strip is cut to the image. Tiles keep their full height, so their rows below
        // the image stay zero.
        const uint32_t rows = layout.tile != 0 ? block_height : std::min(block_height, image.height - y0);
        block.assign(size_t{block_width} * rows * per_pixel * sample_bytes, 0);
        for (uint32_t y = y0; y < std::min(y0 + rows, image.height); ++y) {
          for (uint32_t x = x0; x < std::min(x0 + block_width, image.width); ++x) {
            put_pixel(image, layout, indices, x, y, pixel);
            for (int s = 0; s < per_pixel; ++s) {
              const uint16_t v = pixel[static_cast<size_t>(layout.separate ? plane : s)];
              // Rows of the block come first, then columns, then samples. For example, in a
              // contiguous 8-bit RGBA block the alpha (s = 3) of column 1, row 0 is at ((0 * w +
              // 1) * 4 + 3) = 7.
              const size_t at = ((size_t{y - y0} * block_width + (x - x0)) * per_pixel + s) * sample_bytes;
              if (sample_bytes == 2) {
                std::memcpy(&block[at], &v, 2);  // native order: libtiff writes it as the file's
              } else {
                block[at] = static_cast<uint8_t>(v);
              }
            }
          }
        }
        // For separate planes the plane number is the sample that the strip or tile belongs to.
        // For contiguous data it is always 0.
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
  // TIFFClose writes the directory, so the bytes are complete only after it.
  TIFFClose(tif);
  if (!ok) {
    ADD_FAILURE() << "libtiff could not write " << layout.name;
    return {};
  }
  return std::move(file.bytes);
}

void put_png_chunk(std::vector<uint8_t>& out, const char* type, std::span<const uint8_t> data) {
  auto be32 = [&](uint32_t x) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(x >> shift));
  };
  be32(static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // zlib's crc32 covers the type and the data, not the length field.
  be32(static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

namespace {

uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Where a chunk starts (its length field) and the length of its data.
struct ChunkPlace {
  size_t start;
  uint32_t length;
  // The layout is 4 bytes of length, 4 of type, the data, then a 4-byte CRC.
  size_t data() const { return start + 8; }
  size_t crc() const { return data() + length; }
  size_t end() const { return crc() + 4; }
};

std::vector<ChunkPlace> chunks_of(std::span<const uint8_t> file, const char* type) {
  std::vector<ChunkPlace> found;
  // The walk starts after the 8-byte signature and stops when fewer bytes are left than an empty
  // chunk needs.
  for (size_t at = 8; at + 12 <= file.size();) {
    const ChunkPlace chunk{at, get_be32(&file[at])};
    if (std::memcmp(&file[at + 4], type, 4) == 0) found.push_back(chunk);
    at = chunk.end();
  }
  return found;
}

// `head` (signature, IHDR and what else comes before the image data), then the zlib stream in
// `idat_chunks` IDAT chunks, the last holding only its Adler-32, then IEND.
std::vector<uint8_t> with_image_data(std::vector<uint8_t> head, std::span<const uint8_t> stream, int idat_chunks) {
  // The last 4 bytes of the stream (the Adler-32) are kept for their own chunk. The rest is split
  // evenly into idat_chunks - 1 pieces; for example 1000 bytes in 5 chunks gives pieces starting
  // at 0, 250, 500 and 750.
  const size_t body = stream.size() - 4, pieces = static_cast<size_t>(idat_chunks - 1);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t from = body * i / pieces;
    put_png_chunk(head, "IDAT", stream.subspan(from, body * (i + 1) / pieces - from));
  }
  put_png_chunk(head, "IDAT", stream.subspan(body, 4));
  put_png_chunk(head, "IEND", {});
  return head;
}

}  // namespace

std::vector<uint8_t> png_file(const RgbImage& image, int idat_chunks, int level, size_t extra) {
  std::vector<uint8_t> raw;
  const size_t stride = size_t{image.width} * 3;
  for (uint32_t y = 0; y < image.height; ++y) {
    // A filter byte of 0 before each row means the row's bytes are stored as they are.
    raw.push_back(0);  // filter type None
    raw.insert(raw.end(), image.pixels.begin() + y * stride, image.pixels.begin() + (y + 1) * stride);
  }
  // The extra zero bytes go into the compressed stream after the image data, so the stream holds
  // more than the image needs.
  raw.resize(raw.size() + extra, 0);
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> stream(size);
  // Level 0 stores the rows without compression. damaged_pngs relies on this so that a flipped
  // data bit leaves the stream's structure intact.
  EXPECT_EQ(compress2(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
  stream.resize(size);
  std::vector<uint8_t> head = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {image.width, image.height}) {
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<uint8_t>(v >> shift));
  }
  // 8 bits per sample, colour type 2 (RGB), default compression and filter, no interlace.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_png_chunk(head, "IHDR", ihdr);
  return with_image_data(std::move(head), stream, idat_chunks);
}

std::vector<uint8_t> in_idat_chunks(const std::vector<uint8_t>& png, int idat_chunks) {
  const std::vector<ChunkPlace> idat = chunks_of(png, "IDAT");
  std::vector<uint8_t> stream;
  // The data of all IDAT chunks, in order, form one zlib stream.
  for (const ChunkPlace& c : idat) stream.insert(stream.end(), png.begin() + c.data(), png.begin() + c.crc());
  // Everything before the first IDAT is kept; everything from it on is replaced by the new IDAT
  // chunks and a single IEND.
  return with_image_data(std::vector<uint8_t>(png.begin(), png.begin() + idat[0].start), stream, idat_chunks);
}

namespace {

std::vector<uint8_t> zeroed(std::vector<uint8_t> file, size_t from, size_t to) {
  std::fill(file.begin() + static_cast<ptrdiff_t>(from), file.begin() + static_cast<ptrdiff_t>(to), 0);
  return file;
}

std::vector<uint8_t> cut(const std::vector<uint8_t>& file, size_t size) {
  return std::vector<uint8_t>(file.begin(), file.begin() + static_cast<ptrdiff_t>(size));
}

// The byte at `at` with its lowest bit flipped, and the CRC of `chunk` made to match or not.
std::vector<uint8_t> flipped(std::vector<uint8_t> file, size_t at, ChunkPlace chunk, bool fix_crc) {
  file[at] ^= 1;
  if (fix_crc) {
    // The CRC is computed again over the type and the data of the chunk and stored big-endian, so
    // that only the flipped byte is wrong.
    const auto crc = static_cast<uint32_t>(crc32(0, &file[chunk.start + 4], chunk.length + 4));
    for (int i = 0; i < 4; ++i) file[chunk.crc() + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  }
  return file;
}

// The file with a tEXt chunk whose CRC is wrong inserted at `at`.
std::vector<uint8_t> with_damaged_text(std::vector<uint8_t> file, size_t at) {
  std::vector<uint8_t> text;
  const char words[] = "Comment\0written before the copy stopped";
  // sizeof words - 1 drops the closing NUL. The NUL inside words separates the keyword from the
  // text.
  put_png_chunk(text, "tEXt", std::span(reinterpret_cast<const uint8_t*>(words), sizeof words - 1));
  // The last byte of the new chunk is the low byte of its CRC, so inverting it makes the CRC
  // wrong.
  text.back() ^= 0xFF;
  file.insert(file.begin() + static_cast<ptrdiff_t>(at), text.begin(), text.end());
  return file;
}

}  // namespace

RgbImage damaged_png_picture() { return photo_picture(320, 240, 36); }

std::vector<DamagedPng> damaged_pngs() {
  const RgbImage picture = damaged_png_picture();
  const Result<std::vector<uint8_t>> written = encode_png(picture);
  EXPECT_TRUE(written.ok());
  // The encoded file is split into 8 IDAT chunks so that the cases can reach a chunk in the
  // middle. An encoding failure gives an empty file, after a failed expectation.
  const std::vector<uint8_t> file = in_idat_chunks(written.ok() ? *written : std::vector<uint8_t>{}, 8),
                             stored = png_file(picture, 8, 0);
  const std::vector<ChunkPlace> idat = chunks_of(file, "IDAT"), stored_idat = chunks_of(stored, "IDAT");
  const ChunkPlace last = idat.back(), ihdr = chunks_of(file, "IHDR")[0], iend = chunks_of(file, "IEND")[0];
  // The fourth of the eight chunks of the stored file. A bit flipped in its data changes a pixel
  // byte, and only the Adler-32 can show it.
  const ChunkPlace middle = stored_idat[3];
  const size_t middle_byte = middle.data() + middle.length / 2;
  const std::string checksum = "PNG: invalid chunk checksum", stream_error = "PNG: IDAT stream error",
                    too_short = "PNG: IDAT stream too short", end = "PNG: end of stream";
  // Each expected text is the start of the decoder's message; an empty one means the file must
  // still open. The damage after the image data and in ancillary chunks falls in that case.
  std::vector<DamagedPng> cases = {
      {"zeros from 90% to the end", zeroed(file, file.size() * 9 / 10, file.size()), checksum},
      {"zeros from 97% to the end", zeroed(file, file.size() * 97 / 100, file.size()), checksum},
      {"zeros from the last IDAT chunk to the end", zeroed(file, last.start, file.size()), too_short},
      {"the last IDAT chunk zero-filled", zeroed(file, last.start, last.end()), too_short},
      {"the last IDAT chunk's data zero-filled", zeroed(file, last.data(), last.crc()), stream_error},
      {"a flipped bit in an IDAT chunk", flipped(stored, middle_byte, middle, false), checksum},
      {"a flipped bit in an IDAT chunk with its CRC made to match", flipped(stored, middle_byte, middle, true),
       stream_error},
      {"a flipped bit in the Adler-32 with its CRC made to match", flipped(file, last.data() + 3, last, true),
       stream_error},
      {"a wrong CRC on an IDAT chunk", flipped(file, idat[2].crc(), idat[2], false), checksum},
      {"a wrong CRC on the last IDAT chunk", flipped(file, last.crc() + 3, last, false), checksum},
      {"a wrong CRC on IHDR", flipped(file, ihdr.crc(), ihdr, false), checksum},
      {"cut inside the first IDAT chunk", cut(file, idat[0].data() + 100), end},
      {"cut inside the last IDAT chunk", cut(file, last.data() + 2), end},
      {"cut inside the last IDAT chunk's CRC", cut(file, last.crc() + 2), end},
      {"no IEND chunk", cut(file, iend.start), ""},
      {"cut inside IEND", cut(file, iend.start + 6), ""},
      {"zeros after the last IDAT chunk", zeroed(file, iend.start, file.size()), ""},
      {"a damaged chunk after the image data", with_damaged_text(file, iend.start), ""},
      {"a damaged ancillary chunk before the image data", with_damaged_text(file, ihdr.end()), ""},
  };
  return cases;
}

}  // namespace spotra::testing
