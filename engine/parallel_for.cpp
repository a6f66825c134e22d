/*
 * Splits [0, n) into contiguous chunks with one new thread each, except the first chunk, which the
 * caller runs along with any chunk whose thread failed to start; all threads are joined before
 * returning.
 */
#include "engine/parallel_for.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace spotra {

void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t chunks = std::clamp<size_t>(n / std::max<size_t>(min_chunk, 1), 1, cores);
  if (chunks == 1) {
    fn(0, n);
    return;
  }
  // Chunk k starts at n*k/chunks: for n 10 and 3 chunks, the bounds are 0, 3, 6, 10, so the chunks
  // are contiguous and cover [0, n).
  auto chunk_begin = [&](size_t k) { return n * k / chunks; };
  std::vector<std::thread> threads;
  threads.reserve(chunks - 1);
  std::vector<size_t> inline_chunks;  // chunks whose thread could not be started
  inline_chunks.reserve(chunks);
  for (size_t k = 1; k < chunks; ++k) {
    try {
      threads.emplace_back(fn, chunk_begin(k), chunk_begin(k + 1));
    } catch (const std::system_error&) {
      inline_chunks.push_back(k);
    }
  }
  fn(0, chunk_begin(1));
  for (size_t k : inline_chunks) fn(chunk_begin(k), chunk_begin(k + 1));
  for (std::thread& t : threads) t.join();
}

}  // namespace spotra
