// Vectors meant for large image data (decoded images, masks, cut-outs, tens of megabytes). On
// machines where page faults are slow (virtual machines) touching fresh memory 4 KiB at a time
// costs more than computing its contents, so these helpers ask the kernel to back the storage with
// transparent huge pages first (a 36 MB buffer went from about 137 ms to 13 ms on the benchmark
// machine). Only advice: a kernel without huge pages ignores it, and results never depend on it.
// Small sizes are plain vector operations.
// Thread safety: as for the vector itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace spotra {

namespace large_buffer_detail {

inline constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Huge-page advice for the whole 2 MiB pages inside [data, data + bytes).
inline void advise_huge_pages(const void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace large_buffer_detail

// Capacity for `n` elements with huge-page advice on new storage; no element is added or touched,
// so memory is faulted in only as the vector grows into it. Throws what std::vector throws.
template <typename T>
void reserve_large(std::vector<T>& v, size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(n);
  if (n * sizeof(T) >= 2 * large_buffer_detail::HUGE_PAGE) {
    large_buffer_detail::advise_huge_pages(v.data(), n * sizeof(T));
  }
}

// v.resize(n), keeping the contents, with reserve_large first.
template <typename T>
void resize_large(std::vector<T>& v, size_t n) {
  reserve_large(v, n);
  v.resize(n);
}

// Replaces the contents with `n` value-initialised elements in fresh storage that is faulted in
// with one call before it is filled (several threads faulting the same buffer at once contend in
// the kernel). For buffers that are written piecewise by several threads afterwards.
template <typename T>
void reset_large(std::vector<T>& v, size_t n) {
  v.clear();
  v.shrink_to_fit();
  v.reserve(n);
  const size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= (size_t{4} << 20)) {
    constexpr uintptr_t PAGE = 4096;
    const auto begin = reinterpret_cast<uintptr_t>(v.data()) & ~(PAGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(v.data()) + bytes + PAGE - 1) & ~(PAGE - 1);
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
  }
#endif
  (void)bytes;
  v.resize(n);
}

}  // namespace spotra
