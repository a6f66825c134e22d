#include "engine/large_buffer.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace spotra {

void prepare_large_region(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t PAGE = 4096;
  if (data == nullptr || bytes < (size_t{4} << 20)) return;
  const auto begin = reinterpret_cast<uintptr_t>(data) & ~(PAGE - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes + PAGE - 1) & ~(PAGE - 1);
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  // One call faults the whole range in; several threads faulting at once contend in the kernel.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace spotra
