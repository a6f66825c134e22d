// libFuzzer target for one image decoder, chosen at build time by SPOTRA_FUZZ_FORMAT (an
// ImageFormat enumerator). Any input must give an image or an error value: no crash, no leak, no
// sanitizer report. Built only with -DSPOTRA_FUZZ=ON and clang; see common/fuzz/README.md.
#include <cstddef>
#include <cstdint>

#include "common/image_codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A smaller limit than the programs' keeps each run fast; the limit code path is the same.
  constexpr uint64_t LIMIT = 64ull << 20;
  auto img = spotra::decode_image(std::span<const uint8_t>(data, size), spotra::ImageFormat::SPOTRA_FUZZ_FORMAT, LIMIT);
  if (img.ok() && img->pixels.size() != img->pixel_count() * 3) __builtin_trap();
  return 0;
}
