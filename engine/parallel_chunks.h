// parallel_chunks: splits a range of rows into contiguous chunks and runs them on a process-wide
// pool of worker threads (at most 8, started on first use), the calling thread taking chunks too.
// Used by the engine's image resize and mask upsampling, whose rows are independent. Safe to call
// from any thread, also from several at once; `fn` must not throw.
#pragma once

#include <cstddef>
#include <functional>

namespace spotra {

// Calls fn(begin, end) for disjoint chunks covering [0, n), each at least `min_chunk` long (except
// when n is smaller), on up to as many threads as the machine has cores (at most 8). Returns when
// every chunk is done. Without workers (none could be started) the calling thread runs them all.
void parallel_chunks(size_t n, size_t min_chunk, const std::function<void(size_t begin, size_t end)>& fn);

}  // namespace spotra
