// Placeholder decoders and encoders, replaced one by one by the library-backed ones.
#include "common/codec_internal.h"

namespace spotra::codec {

// Each stub ignores its arguments and fails through decode_error, with the format's name as
// prefix, e.g. "PNG: decoder not built yet".
#define SPOTRA_STUB_DECODER(name, fmt) \
  Result<RgbImage> name(std::span<const uint8_t>, uint64_t) { return decode_error(fmt, "decoder not built yet"); }
SPOTRA_STUB_DECODER(decode_png, "PNG")
SPOTRA_STUB_DECODER(decode_jpeg, "JPEG")
SPOTRA_STUB_DECODER(decode_gif, "GIF")
SPOTRA_STUB_DECODER(decode_webp, "WebP")
SPOTRA_STUB_DECODER(decode_tiff, "TIFF")
SPOTRA_STUB_DECODER(decode_bmp, "BMP")

Result<std::vector<uint8_t>> write_png(const uint8_t*, uint32_t, uint32_t, int) {
  // The writers fail the same way, with their text written out in full.
  return Status::error("PNG: encoder not built yet");
}
Result<std::vector<uint8_t>> write_jpeg(const uint8_t*, uint32_t, uint32_t, int, int) {
  return Status::error("JPEG: encoder not built yet");
}

}  // namespace spotra::codec
