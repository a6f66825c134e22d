// TIFF decoding with libtiff through client procedures over the ByteSource: libtiff seeks to the
// directories and strips it needs and reads only those (no mapping of the file). Plain 8/16-bit
// grey and RGB(A) is read row by row; everything else through libtiff's RGBA interface (every
// photometric interpretation and bit depth that libtiff converts), in bands of rows so only one
// band of 32-bit pixels exists at a time. Either way the rows go to the row sink from the top.
// libtiff's messages are captured, never printed.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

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

// Plain 8- or 16-bit grey or RGB(A) strips, read row by row: the colour stays as stored (libtiff's
// RGBA interface would premultiply an unassociated alpha into it).
Status read_scanlines(TIFF* tif, Source& file, uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                      bool grey, RgbRowSink& img) {
  const tmsize_t line_size = TIFFScanlineSize(tif);
  const uint64_t needed = static_cast<uint64_t>(width) * samples * (bits / 8);
  if (line_size <= 0 || static_cast<uint64_t>(line_size) < needed) {
    return decode_error("TIFF", file.error.empty() ? "invalid scanline size" : file.error);
  }
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  img.start(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
      return decode_error("TIFF", file.error.empty() ? "could not read the image data" : file.error);
    }
    uint8_t* out = img.rows(y, 1);
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const size_t index = static_cast<size_t>(x) * samples + (grey ? 0 : c);
        uint8_t v;
        if (bits == 8) {
          v = line[index];
        } else {
          uint16_t w;
          std::memcpy(&w, &line[index * 2], 2);  // libtiff gives native byte order
          v = static_cast<uint8_t>((w + 128u) / 257u);
        }
        out[x * 3 + c] = v;
      }
    }
  }
  img.finish();
  return Status();
}

}  // namespace

Status decode_tiff(ByteSource& in, uint64_t limit, RgbRowSink& img) {
  Source file{in, {}};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return Status::error("Memory limit exceeded");
  // libtiff's own buffers (strips, tiles, tables) are bounded like the pixel data, never below
  // 64 MiB so that a small test limit still lets ordinary files open.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(),
                                      static_cast<tmsize_t>(std::clamp<uint64_t>(limit, 64u << 20, INT64_MAX)));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), error_handler, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), warning_handler, &file);
  auto failure = [&](const char* fallback) { return decode_error("TIFF", file.error.empty() ? fallback : file.error); };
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
  if (!TIFFIsTiled(tif.get()) && planar == PLANARCONFIG_CONTIG && sample_format == SAMPLEFORMAT_UINT &&
      (bits == 8 || bits == 16) && (plain_rgb || plain_grey)) {
    return read_scanlines(tif.get(), file, width, height, samples, bits, plain_grey, img);
  }

  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), message)) return decode_error("TIFF", message);
  TIFFRGBAImage rgba;
  std::memset(&rgba, 0, sizeof rgba);
  if (!TIFFRGBAImageBegin(&rgba, tif.get(), 1, message)) return decode_error("TIFF", message);
  std::unique_ptr<TIFFRGBAImage, RgbaEnd> rgba_end(&rgba);
  rgba.req_orientation = ORIENTATION_TOPLEFT;

  img.start(width, height);
  // Bands of about 16 MiB of 32-bit pixels; libtiff writes each band whole.
  const uint32_t band = static_cast<uint32_t>(std::clamp<uint64_t>((16u << 20) / (4ull * width), 1, height));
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
