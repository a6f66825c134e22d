// PNG decoding with libspng, streamed: the file is read as the rows are decoded, one row at a time,
// each straight into the row sink. An interlaced file visits its rows once per pass, so it is
// decoded whole first.
#include <spng.h>

#include <memory>
#include <optional>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct CtxFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

Status spng_failure(int err) { return decode_error("PNG", spng_strerror(err)); }

int read_stream(spng_ctx*, void* user, void* dst, size_t length) {
  auto* in = static_cast<ByteSource*>(user);
  if (in->read(dst, length) == length) return 0;
  return in->error().ok() ? SPNG_IO_EOF : SPNG_IO_ERROR;
}

// Bytes a pixel takes in the colour type the file declares, with tRNS expanded to an alpha channel
// and sub-byte depths counted as one byte.
uint64_t native_bytes_per_pixel(const spng_ihdr& ihdr, bool has_trns) {
  uint64_t channels = 3;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      channels = has_trns ? 2 : 1;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      channels = has_trns ? 4 : 3;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      channels = has_trns ? 4 : 3;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      channels = 4;
      break;
  }
  return channels * (ihdr.bit_depth == 16 ? 2 : 1);
}

}  // namespace

Status decode_png(ByteSource& in, uint64_t limit, RgbRowSink& out) {
  std::unique_ptr<spng_ctx, CtxFree> ctx(spng_ctx_new(0));
  if (!ctx) return out_of_memory();
  // Ancillary chunks (text, ICC profiles) are kept small; the pixel data is bounded by `limit`.
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  if (int err = spng_set_png_stream(ctx.get(), read_stream, &in)) return spng_failure(err);
  spng_ihdr ihdr{};
  if (int err = spng_get_ihdr(ctx.get(), &ihdr)) return spng_failure(err);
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
  if (interlaced) {
    out.take_image(std::move(*whole).finish());
  } else {
    out.finish();
  }
  return Status();
}

}  // namespace spotra::codec
