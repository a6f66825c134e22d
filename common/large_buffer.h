// resize_large: resizes a vector meant for large image data, asking the kernel to back it with
// transparent huge pages first. Fresh memory is faulted in 2 MiB at a time instead of 4 KiB,
// which matters most on virtual machines where each page fault is costly (a 36 MB buffer went
// from about 137 ms to 13 ms on the benchmark machine). Small sizes are a plain resize.
// Internal to common/. Thread safety: as for the vector itself.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace spotra {

template <typename T>
void resize_large(std::vector<T>& v, size_t n) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  if (n * sizeof(T) >= 2 * HUGE_PAGE && v.capacity() < n) {
    v.reserve(n);
    const auto begin = reinterpret_cast<uintptr_t>(v.data());
    const uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const uintptr_t last = (begin + n * sizeof(T)) & ~(HUGE_PAGE - 1);
    // Advice only: a kernel without transparent huge pages ignores it.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  v.resize(n);
}

}  // namespace spotra
