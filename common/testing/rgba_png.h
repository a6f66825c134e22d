// Reads a PNG file as 8-bit RGBA with stb_image, a decoder apart from the program's own codecs
// (which give RGB only), so tests can check a cut-out's alpha.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "common/file_io.h"
#include "common/image.h"

namespace spotra::testing {

// The file's pixels as RGBA; an empty image (and a test failure) when it cannot be decoded.
inline RgbaImage read_rgba_png(const std::filesystem::path& path) {
  int w = 0, h = 0, channels = 0;
  const Result<std::vector<uint8_t>> bytes = read_file(path);
  unsigned char* data =
      bytes.ok() ? stbi_load_from_memory(bytes->data(), static_cast<int>(bytes->size()), &w, &h, &channels, 4)
                 : nullptr;
  RgbaImage out;
  if (data == nullptr) {
    ADD_FAILURE() << "cannot decode " << path;
    return out;
  }
  EXPECT_EQ(channels, 4) << path;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.pixels.assign(data, data + size_t(w) * h * 4);
  stbi_image_free(data);
  return out;
}

}  // namespace spotra::testing
