// Vectors meant for large image data (decoded images, masks, cut-outs, tens of megabytes). On
// machines where page faults are slow (virtual machines) touching fresh memory 4 KiB at a time
// costs more than computing its contents, so these helpers ask the kernel to back the storage with
// transparent huge pages first (a 36 MB buffer went from about 137 ms to 13 ms on the benchmark
// machine). Only advice: a kernel without huge pages ignores it, and results never depend on it.
// Small sizes are plain vector operations. With PixelVector (image.h) new elements are not zeroed.
// Thread safety: as for the vector itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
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
template <typename T, typename A>
void reserve_large(std::vector<T, A>& v, size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(n);
  if (n * sizeof(T) >= 2 * large_buffer_detail::HUGE_PAGE) {
    large_buffer_detail::advise_huge_pages(v.data(), n * sizeof(T));
  }
}

// v.resize(n), keeping the contents, with reserve_large first.
template <typename T, typename A>
void resize_large(std::vector<T, A>& v, size_t n) {
  reserve_large(v, n);
  v.resize(n);
}

// Replaces the contents with `n` elements for buffers that are written piecewise by several threads
// afterwards. Storage the vector already has is kept when it is large enough (its pages are
// resident: neither given back nor faulted in again); otherwise fresh storage is faulted in with
// one call before it is filled (several threads faulting the same buffer at once contend in the
// kernel). The elements are value-initialised for std::allocator and left as they are for
// DefaultInitAllocator (PixelVector), whose users write every element.
template <typename T, typename A>
void reset_large(std::vector<T, A>& v, size_t n) {
  v.clear();
  if (v.capacity() >= n) {
    v.resize(n);
    return;
  }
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

// Gives back the storage of a buffer kept between calls when it holds far more than the last few
// calls needed: a single large image must not pin its memory for the rest of the process, while
// buffers of the usual size stay (and are neither zeroed nor faulted in again on the next call).
// Thread safety: one thread at a time.
class KeptBufferLimit {
 public:
  static constexpr size_t CALLS = 4;                       // calls remembered
  static constexpr size_t SLACK_BYTES = size_t{16} << 20;  // never given back below this

  // Records the bytes that the call just ended needed of the buffer (0 when it used none) and
  // returns whether a buffer holding `capacity_bytes` should be given back now: when it is above
  // SLACK_BYTES and more than twice the most that any of the last CALLS calls needed.
  bool note_call(size_t needed_bytes, size_t capacity_bytes) {
    needed_[next_] = needed_bytes;
    next_ = (next_ + 1) % CALLS;
    size_t most = 0;
    for (size_t n : needed_) most = n > most ? n : most;
    return capacity_bytes > SLACK_BYTES && capacity_bytes / 2 > most;
  }

 private:
  size_t needed_[CALLS] = {};
  size_t next_ = 0;
};

// Hands the memory that the allocator holds free back to the system. The C library keeps memory
// freed by each thread for that thread's next allocations; after a call that failed for want of
// memory, the pool threads' scratch buffers would otherwise stay resident until they are reused.
// Costs a walk over the allocator's free lists: for rare events, not for every call.
inline void give_free_memory_back() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace spotra
