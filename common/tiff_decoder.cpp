// TIFF decoding with libtiff through client procedures over the ByteSource: libtiff seeks to the
// directories and strips it needs and reads only those (no mapping of the file). Plain 8/16-bit
// grey and RGB(A) is read directly, row by row from strips or a band of rows at a time from
// tiles; everything else through libtiff's RGBA interface (every photometric interpretation and
// bit depth that libtiff converts), in bands of rows so only one band of 32-bit pixels exists at a
// time. Either way the rows go to the row sink from the top, in the order they are stored: the
// Orientation tag is ignored for every layout, as every other format here ignores orientation.
// libtiff's messages are captured, never printed.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct Source {
  ByteSource& in;
  std::string error;  // the first error libtiff reported
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(static_cast<Source*>(h)->in.read(buf, static_cast<size_t>(size)));
}

tmsize_t write_proc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  ByteSource& in = static_cast<Source*>(h)->in;
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = in.position();
  if (whence == SEEK_END) base = in.size();
  const uint64_t target = base + off;
  if (target < base || !in.seek(target)) return static_cast<toff_t>(-1);
  return target;
}

int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Source*>(h)->in.size(); }
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int error_handler(TIFF*, void* user_data, const char* /*module*/, const char* fmt, va_list ap) {
  auto* f = static_cast<Source*>(user_data);
  if (f->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->error = buf;
  }
  return 1;
}

int warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
struct RgbaEnd {
  void operator()(TIFFRGBAImage* img) const { TIFFRGBAImageEnd(img); }
};

// Where a plain layout keeps its colour: `samples` samples of `bits` (8 or 16) bits per pixel,
// contiguous, the first one grey or the first three red, green, blue.
struct PlainLayout {
  uint16_t samples;
  uint16_t bits;
  bool grey;

  size_t pixel_bytes() const { return static_cast<size_t>(samples) * (bits / 8); }
};

// `count` pixels of the layout to 8-bit RGB; 16-bit samples come in native byte order (libtiff
// swaps them) and are rounded to 8 bits; further samples (alpha) are dropped.
void plain_to_rgb(const uint8_t* in, size_t count, const PlainLayout& layout, uint8_t* out) {
  for (size_t x = 0; x < count; ++x) {
    for (int c = 0; c < 3; ++c) {
      const size_t index = x * layout.samples + (layout.grey ? 0 : c);
      uint8_t v;
      if (layout.bits == 8) {
        v = in[index];
      } else {
        uint16_t w;
        std::memcpy(&w, &in[index * 2], 2);
        v = static_cast<uint8_t>((w + 128u) / 257u);
      }
      out[x * 3 + c] = v;
    }
  }
}

// Plain strips, read row by row: the colour stays as stored (libtiff's RGBA interface would
// premultiply an unassociated alpha into it).
Status read_scanlines(TIFF* tif, Source& file, uint32_t width, uint32_t height, const PlainLayout& layout,
                      RgbRowSink& img) {
  const tmsize_t line_size = TIFFScanlineSize(tif);
  if (line_size <= 0 || static_cast<uint64_t>(line_size) < uint64_t{width} * layout.pixel_bytes()) {
    return decode_error("TIFF", file.error.empty() ? "invalid scanline size" : file.error);
  }
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  img.start(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
      return decode_error("TIFF", file.error.empty() ? "could not read the image data" : file.error);
    }
    plain_to_rgb(line.data(), width, layout, img.rows(y, 1));
  }
  img.finish();
  return Status();
}

// About this many bytes of RGB rows are handed to the sink at once.
constexpr uint64_t BAND_BYTES = 16u << 20;

// Plain tiles, read into a buffer of our own one at a time (libtiff 4.5's buffer of its own
// refuses uncompressed tiles whose size is not a multiple of 1,024 bytes when the file is not
// mapped). Rows go to the sink a tile row at a time, or in narrower bands of about BAND_BYTES for
// very wide images, each band decoding the tiles it crosses.
Status read_tiles(TIFF* tif, Source& file, uint32_t width, uint32_t height, const PlainLayout& layout,
                  uint64_t max_alloc, RgbRowSink& img) {
  uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_height);
  const tmsize_t tile_size = TIFFTileSize(tif);
  if (tile_width == 0 || tile_height == 0 || tile_size <= 0 ||
      static_cast<uint64_t>(tile_size) < uint64_t{tile_width} * tile_height * layout.pixel_bytes()) {
    return decode_error("TIFF", file.error.empty() ? "invalid tile size" : file.error);
  }
  if (static_cast<uint64_t>(tile_size) > max_alloc) return decode_error("TIFF", "the tiles are too large");
  // Left unwritten: a tile touches only the pages that its data fills.
  const auto tile = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(tile_size));
  const size_t stride = static_cast<size_t>(width) * 3;
  const uint32_t tile_rows = std::min(tile_height, height);
  const uint32_t band = uint64_t{tile_rows} * stride <= 4 * BAND_BYTES
                            ? tile_rows
                            : static_cast<uint32_t>(std::clamp<uint64_t>(BAND_BYTES / stride, 1, tile_rows));
  img.start(width, height);
  for (uint32_t tile_y = 0; tile_y < height; tile_y += tile_height) {
    const uint32_t rows_here = std::min(tile_height, height - tile_y);
    for (uint32_t band_y = 0; band_y < rows_here; band_y += band) {
      const uint32_t rows = std::min(band, rows_here - band_y);
      uint8_t* out = img.rows(tile_y + band_y, rows);
      for (uint32_t tile_x = 0; tile_x < width; tile_x += tile_width) {
        if (TIFFReadTile(tif, tile.get(), tile_x, tile_y, 0, 0) < 0) {
          return decode_error("TIFF", file.error.empty() ? "could not read the image data" : file.error);
        }
        const uint32_t columns = std::min(tile_width, width - tile_x);
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* in = tile.get() + (static_cast<size_t>(band_y + r) * tile_width) * layout.pixel_bytes();
          plain_to_rgb(in, columns, layout, out + r * stride + static_cast<size_t>(tile_x) * 3);
        }
      }
    }
  }
  img.finish();
  return Status();
}

// Whether every tile holds at most `tile_size` bytes, all of them inside the file.
bool tiles_in_file(TIFF* tif, uint64_t tile_size, uint64_t file_size) {
  const uint32_t tiles = TIFFNumberOfTiles(tif);
  for (uint32_t t = 0; t < tiles; ++t) {
    const uint64_t offset = TIFFGetStrileOffset(tif, t);
    const uint64_t count = TIFFGetStrileByteCount(tif, t);
    if (count > tile_size || offset > file_size || count > file_size - offset) return false;
  }
  return true;
}

}  // namespace

Status decode_tiff(ByteSource& in, uint64_t limit, RgbRowSink& img) {
  Source file{in, {}};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return out_of_memory();
  // libtiff's own buffers (strips, tiles, tables) are bounded like the pixel data, never below
  // 64 MiB so that a small test limit still lets ordinary files open; so is our tile buffer.
  const uint64_t max_alloc = std::clamp<uint64_t>(limit, 64u << 20, INT64_MAX);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_alloc));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), error_handler, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), warning_handler, &file);
  auto failure = [&](const char* fallback) { return decode_error("TIFF", file.error.empty() ? fallback : file.error); };
  // libtiff's raw buffer when we give it one (below); it must outlive the handle.
  std::unique_ptr<uint8_t[]> raw_tile;
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("image", "rm", &file, read_proc, write_proc, seek_proc,
                                                          close_proc, size_proc, map_proc, unmap_proc, options.get()));
  if (!tif) return failure("not a TIFF file");
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return failure("the image size is missing");
  }
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  if (width == 0 || height == 0) return decode_error("TIFF", "invalid image size");
  const uint64_t bytes_per_sample = std::max<uint64_t>(1, (bits + 7u) / 8u);
  if (Status s = check_limit(width, height, std::max<uint64_t>(1, samples) * bytes_per_sample, limit); !s.ok()) {
    return s;
  }
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, sample_format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
  const bool plain_rgb = photometric == PHOTOMETRIC_RGB && samples >= 3;
  const bool plain_grey = photometric == PHOTOMETRIC_MINISBLACK && samples >= 1;
  if (planar == PLANARCONFIG_CONTIG && sample_format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16) &&
      (plain_rgb || plain_grey)) {
    const PlainLayout layout{samples, bits, plain_grey};
    if (TIFFIsTiled(tif.get())) return read_tiles(tif.get(), file, width, height, layout, max_alloc, img);
    return read_scanlines(tif.get(), file, width, height, layout, img);
  }

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), message)) return decode_error("TIFF", message);
  TIFFRGBAImage rgba;
  std::memset(&rgba, 0, sizeof rgba);
  if (!TIFFRGBAImageBegin(&rgba, tif.get(), 1, message)) return decode_error("TIFF", message);
  std::unique_ptr<TIFFRGBAImage, RgbaEnd> rgba_end(&rgba);
  // Asking for the orientation the file declares makes libtiff flip nothing: rows come as stored.
  rgba.req_orientation = rgba.orientation;
  // Uncompressed tiles are read into a buffer of exactly one tile: libtiff's own, rounded up to a
  // multiple of 1,024 bytes, makes its first tile read refuse a tile of any other size. Only for
  // tiles whose data is all in the file: a short read would fill the rest of the buffer, where
  // libtiff's own grows with the data read.
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
  const tmsize_t tile_size = TIFFIsTiled(tif.get()) ? TIFFTileSize(tif.get()) : 0;
  if (compression == COMPRESSION_NONE && tile_size > 0 && static_cast<uint64_t>(tile_size) <= max_alloc &&
      tiles_in_file(tif.get(), static_cast<uint64_t>(tile_size), in.size())) {
    raw_tile = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(tile_size));
    if (!TIFFReadBufferSetup(tif.get(), raw_tile.get(), tile_size)) return failure("invalid tile size");
  }

  img.start(width, height);
  // Bands of about BAND_BYTES of 32-bit pixels; libtiff writes each band whole.
  const uint32_t band = static_cast<uint32_t>(std::clamp<uint64_t>(BAND_BYTES / (4ull * width), 1, height));
  const auto raster = std::make_unique_for_overwrite<uint32_t[]>(static_cast<size_t>(width) * band);
  for (uint32_t row = 0; row < height; row += band) {
    const uint32_t rows = std::min(band, height - row);
    rgba.row_offset = static_cast<int>(row);
    rgba.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba, raster.get(), width, rows)) return failure("could not read the image data");
    uint8_t* out = img.rows(row, rows);
    const size_t n = static_cast<size_t>(width) * rows;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = raster[i];
      out[i * 3] = static_cast<uint8_t>(TIFFGetR(p));
      out[i * 3 + 1] = static_cast<uint8_t>(TIFFGetG(p));
      out[i * 3 + 2] = static_cast<uint8_t>(TIFFGetB(p));
    }
  }
  img.finish();
  return Status();
}

}  // namespace spotra::codec
