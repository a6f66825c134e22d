// PNG decoding with libspng, streamed: the file is read as the rows are decoded, one row at a time,
// each straight into the row sink. An interlaced file visits its rows once per pass, so it is
// decoded whole first. libspng reads the file through a PngStream, which inflates and checks the
// image data (png_stream.h): the image is handed on only once the data has passed its checks.
#include <spng.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "common/codec_internal.h"
#include "common/png_stream.h"

namespace spotra::codec {

namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int read_stream(spng_ctx*, void* user, void* dst, size_t length) {
  return static_cast<PngStream*>(user)->read(static_cast<uint8_t*>(dst), length);
}

uint64_t channels(const spng_ihdr& ihdr) {
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_TRUECOLOR:
      return 3;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      return 2;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      return 4;
    default:
      return 1;  // grey, palette indices
  }
}

// Bytes of image data (a filter byte and the packed samples of each row, in every interlace pass)
// that the header asks for; the largest uint64_t when that does not fit.
uint64_t image_data_size(const spng_ihdr& ihdr) {
  const uint64_t w = ihdr.width, h = ihdr.height, bits = channels(ihdr) * ihdr.bit_depth;
  auto rows_bytes = [&](uint64_t width, uint64_t height) -> uint64_t {
    if (width == 0 || height == 0) return 0;
    const uint64_t row = 1 + (width * bits + 7) / 8;
    return row > UINT64_MAX / height ? UINT64_MAX : row * height;
  };
  if (ihdr.interlace_method == SPNG_INTERLACE_NONE) return rows_bytes(w, h);
  // The seven passes of Adam7.
  const uint64_t passes[7][2] = {{(w + 7) / 8, (h + 7) / 8},
                                 {(w + 3) / 8, (h + 7) / 8},
                                 {(w + 3) / 4, (h + 3) / 8},
                                 {(w + 1) / 4, (h + 3) / 4},
                                 {(w + 1) / 2, (h + 1) / 4},
                                 {w / 2, (h + 1) / 2},
                                 {w, h / 2}};
  uint64_t total = 0;
  for (const auto& pass : passes) total += std::min(rows_bytes(pass[0], pass[1]), UINT64_MAX - total);
  return total;
}

// Bytes a pixel takes in the colour type the file declares, with a palette expanded to RGB, tRNS
// (which only the types without alpha can have) to an alpha channel, and sub-byte depths counted
// as one byte.
uint64_t native_bytes_per_pixel(const spng_ihdr& ihdr, bool has_trns) {
  const uint64_t n = (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? 3 : channels(ihdr)) + (has_trns ? 1 : 0);
  return n * (ihdr.bit_depth == 16 ? 2 : 1);
}

}  // namespace

Status decode_png(ByteSource& in, uint64_t limit, RgbRowSink& out) {
  PngStream stream(in);
  // A failure of the stream has its own text; libspng only sees that the read failed.
  auto spng_failure = [&](int err) { return stream.failure().ok() ? png_failure(err) : stream.failure(); };
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (!ctx) return out_of_memory();
  // Ancillary chunks (text, ICC profiles) are kept small; the pixel data is bounded by `limit`.
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  // The stream checks the CRCs of the critical chunks (and hands libspng IDAT chunks of its own).
  if (int err = spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_DISCARD)) return spng_failure(err);
  if (int err = spng_set_png_stream(ctx.get(), read_stream, &stream)) return spng_failure(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return spng_failure(err);
  stream.set_image_data_size(image_data_size(ihdr));
  spng_trns trns{};
  int trns_err = spng_get_trns(ctx.get(), &trns);
  if (trns_err != 0 && trns_err != SPNG_ECHUNKAVAIL) return spng_failure(trns_err);
  if (Status s = check_limit(ihdr.width, ihdr.height, native_bytes_per_pixel(ihdr, trns_err == 0), limit); !s.ok()) {
    return s;
  }
  size_t size = 0;
  if (int err = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &size)) return spng_failure(err);
  const size_t stride = static_cast<size_t>(ihdr.width) * 3;
  if (size != stride * ihdr.height) return decode_error("PNG", "unexpected decoded size");
  if (int err = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE)) {
    return spng_failure(err);
  }
  const bool interlaced = ihdr.interlace_method != SPNG_INTERLACE_NONE;
  std::optional<RgbRows> whole;
  if (interlaced) {
    whole.emplace(ihdr.width, ihdr.height);
  } else {
    out.start(ihdr.width, ihdr.height);
  }
  // Row by row, top to bottom (an interlaced image: once per pass, into the whole image).
  for (;;) {
    spng_row_info info{};
    int err = spng_get_row_info(ctx.get(), &info);
    if (err == 0) {
      uint8_t* row = interlaced ? whole->row(info.row_num) : out.rows(info.row_num, 1);
      err = spng_decode_row(ctx.get(), row, stride);
    }
    if (err == SPNG_EOI) break;
    if (err != 0) return spng_failure(err);
  }
  if (Status s = stream.finish(); !s.ok()) return s;
  if (interlaced) {
    out.take_image(std::move(*whole).finish());
  } else {
    out.finish();
  }
  return Status();
}

}  // namespace spotra::codec
