#include "engine/parallel_chunks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace spotra {
namespace {

// Every index of [0, n) is visited exactly once, in chunks of at least min_chunk (but the last).
void check_cover(size_t n, size_t min_chunk) {
  std::vector<std::atomic<int>> seen(n);
  std::atomic<bool> short_chunk{false};
  parallel_chunks(n, min_chunk, [&](size_t begin, size_t end) {
    if (end - begin < min_chunk && end - begin != n) short_chunk = true;
    for (size_t i = begin; i < end; ++i) seen[i]++;
  });
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "n " << n << " index " << i;
  EXPECT_FALSE(short_chunk) << "n " << n << " min_chunk " << min_chunk;
}

TEST(ParallelChunksTest, CoversTheRangeOnce) {
  for (size_t n : {0u, 1u, 2u, 7u, 8u, 33u, 1000u, 1008u, 3001u})
    for (size_t min_chunk : {0u, 1u, 8u, 100u}) check_cover(n, min_chunk);
}

TEST(ParallelChunksTest, SeveralCallersAtOnce) {
  // Callers on several threads share the pool; none may lose or repeat a chunk or wait forever.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        const size_t n = 50 + static_cast<size_t>((t * 37 + round * 11) % 400);
        std::atomic<size_t> sum{0};
        parallel_chunks(n, 3, [&](size_t begin, size_t end) {
          size_t s = 0;
          for (size_t i = begin; i < end; ++i) s += i;
          sum += s;
        });
        if (sum != n * (n - 1) / 2) failures++;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace spotra
