// Allocation of large result buffers (full-size masks and cut-outs, tens of megabytes). On
// machines where page faults are slow (virtual machines), touching fresh memory one 4 KiB page at a
// time costs more than computing its contents; these helpers ask for huge pages and fault the
// memory in with one call before the buffer is zero-filled. Results are unaffected.
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>
#include <vector>

namespace spotra {

// Prepares [data, data + bytes) of freshly allocated, not yet written memory for writing: asks the
// system for huge pages and pre-faults the pages. Only advice: failures are ignored.
void prepare_large_region(void* data, size_t bytes);

// values.resize(n) (value-initialised), with prepare_large_region on the new storage first.
// Throws what std::vector throws when memory runs out.
template <typename T>
void resize_large(std::vector<T>& values, size_t n) {
  values.clear();
  values.shrink_to_fit();
  values.reserve(n);
  prepare_large_region(values.data(), n * sizeof(T));
  values.resize(n);
}

}  // namespace spotra
