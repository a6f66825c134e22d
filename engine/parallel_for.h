// parallel_for: splits a range of rows into contiguous chunks and runs them on a few short-lived
// threads, the calling thread taking one chunk. Used by the image resize and mask upsampling, whose
// rows are independent. Safe to call from any thread; `fn` must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace spotra {

// Calls fn(begin, end) for disjoint chunks covering [0, n), each at least `min_chunk` long (except
// when n is smaller), on up to as many threads as the machine has cores (at most 8). Returns when
// every chunk is done. When a thread cannot be started its chunk runs on the calling thread.
void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t begin, size_t end)>& fn);

}  // namespace spotra
