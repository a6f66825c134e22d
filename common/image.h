// Plain 8-bit images: pixels row by row from the top-left, channels interleaved, no row padding.
// Value types; not safe to change from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace spotra {

// An allocator whose elements are default-initialised: resize(n) and a vector made with a count
// alone leave new bytes as they are instead of zeroing them. Image buffers are written whole by
// whoever fills them (a decoder, a resize, a cut-out), so zeroing them first would only touch tens
// of megabytes twice. resize(n, value), assign(n, value) and copies still write their values.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The pixel storage of images: bytes that are not zeroed when the vector grows (see above).
using PixelVector = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

template <int Channels>
struct Image8 {
  static constexpr int CHANNELS = Channels;
  uint32_t width = 0;
  uint32_t height = 0;
  PixelVector pixels;  // width * height * Channels bytes

  size_t pixel_count() const { return static_cast<size_t>(width) * height; }
  bool empty() const { return width == 0 || height == 0; }
};

using GrayImage = Image8<1>;
using RgbImage = Image8<3>;   // red, green, blue
using RgbaImage = Image8<4>;  // red, green, blue, straight (not premultiplied) alpha

}  // namespace spotra
