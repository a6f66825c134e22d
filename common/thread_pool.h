// The process-wide pool of worker threads for data-parallel loops (image resizes, PNG and JPEG
// strips, mask upsampling). The workers are started on first use, one fewer than usable_cores()
// (cpu_cores.h), and kept for the life of the process: starting threads for every call costs more
// than a whole mask upsampling on virtual machines. The calling thread always takes work too, so a
// call completes even when no worker could be started.
//
// Exceptions: a call whose `fn` throws starts no further pieces, waits for the pieces already
// running and then rethrows the first exception in the calling thread; nothing escapes a worker.
//
// Thread safety: safe to call from any thread, also from several at once and from inside `fn`.
#pragma once

#include <cstddef>
#include <functional>

namespace spotra {

// Threads that share one call's work: the workers plus the caller.
unsigned pool_threads();

// Calls fn(begin, end) for disjoint chunks covering [0, n), each at least `min_chunk` long (except
// when n is smaller), a few chunks per thread. Returns when every chunk is done.
void parallel_chunks(size_t n, size_t min_chunk, const std::function<void(size_t begin, size_t end)>& fn);

// Calls fn(i) for every i in [0, n), handing out indices one at a time to at most `threads`
// threads, the caller included (0: as many as the pool has). Returns when every index is done.
void parallel_for(size_t n, unsigned threads, const std::function<void(size_t i)>& fn);

}  // namespace spotra
