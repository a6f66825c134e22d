// JPEG decoding and encoding with libjpeg-turbo's TurboJPEG API.
#include <turbojpeg.h>

#include <memory>

#include "common/codec_internal.h"

namespace spotra::codec {

namespace {

struct HandleFree {
  void operator()(void* h) const { tjDestroy(h); }
};
using Handle = std::unique_ptr<void, HandleFree>;

Status tj_failure(tjhandle h) { return decode_error("JPEG", tjGetErrorStr2(h)); }

}  // namespace

Result<RgbImage> decode_jpeg(std::span<const uint8_t> data, uint64_t limit) {
  Handle h(tjInitDecompress());
  if (!h) return decode_error("JPEG", tjGetErrorStr2(nullptr));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), data.data(), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsamp, &colorspace) != 0) {
    return tj_failure(h.get());
  }
  if (width <= 0 || height <= 0) return decode_error("JPEG", "invalid image size");
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const uint64_t native = colorspace == TJCS_GRAY ? 1 : cmyk ? 4 : 3;
  if (Status s = check_limit(static_cast<uint64_t>(width), static_cast<uint64_t>(height), native, limit);
      !s.ok()) {
    return s;
  }
  RgbImage img = make_rgb(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  // Warnings (a truncated or slightly damaged stream) still give a whole image, as viewers show it.
  auto decoded = [&](int rc) { return rc == 0 || tjGetErrorCode(h.get()) == TJERR_WARNING; };
  if (!cmyk) {
    int rc = tjDecompress2(h.get(), data.data(), static_cast<unsigned long>(data.size()),
                           img.pixels.data(), width, 0, height, TJPF_RGB, 0);
    if (!decoded(rc)) return tj_failure(h.get());
    return img;
  }
  // CMYK (as Adobe writes it, inverted): decode the inks and convert.
  std::vector<uint8_t> inks(static_cast<size_t>(width) * height * 4);
  int rc = tjDecompress2(h.get(), data.data(), static_cast<unsigned long>(data.size()), inks.data(),
                         width, 0, height, TJPF_CMYK, 0);
  if (!decoded(rc)) return tj_failure(h.get());
  const size_t n = img.pixel_count();
  for (size_t i = 0; i < n; ++i) {
    const unsigned k = inks[i * 4 + 3];
    for (int c = 0; c < 3; ++c) {
      img.pixels[i * 3 + c] = static_cast<uint8_t>((inks[i * 4 + c] * k + 127) / 255);
    }
  }
  return img;
}

Result<std::vector<uint8_t>> write_jpeg(const uint8_t* pixels, uint32_t width, uint32_t height,
                                        int channels, int quality) {
  if (width > 65535 || height > 65535) return Status::error("JPEG: image too large to encode");
  Handle h(tjInitCompress());
  if (!h) return Status::error(std::string("JPEG: ") + tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int format = channels == 1 ? TJPF_GRAY : TJPF_RGB;
  const int subsamp = channels == 1 ? TJSAMP_GRAY : TJSAMP_420;
  // The fast integer DCT: about a tenth quicker, with no visible difference at preview qualities.
  int rc = tjCompress2(h.get(), pixels, static_cast<int>(width), 0, static_cast<int>(height), format,
                       &out, &size, subsamp, quality, TJFLAG_FASTDCT);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return Status::error(std::string("JPEG: ") + tjGetErrorStr2(h.get()));
  return std::vector<uint8_t>(out, out + size);
}

}  // namespace spotra::codec
