#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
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

TEST(ThreadPoolTest, ChunksCoverTheRangeOnce) {
  for (size_t n : {0u, 1u, 2u, 7u, 8u, 33u, 1000u, 1008u, 3001u})
    for (size_t min_chunk : {0u, 1u, 8u, 100u}) check_cover(n, min_chunk);
}

TEST(ThreadPoolTest, ParallelForVisitsEachIndexOnceOnAtMostTheThreadsAsked) {
  for (unsigned threads : {0u, 1u, 2u, 3u}) {
    for (size_t n : {0u, 1u, 5u, 200u}) {
      std::vector<std::atomic<int>> seen(n);
      std::mutex mu;
      std::set<std::thread::id> ids;
      parallel_for(n, threads, [&](size_t i) {
        seen[i]++;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        std::lock_guard lock(mu);
        ids.insert(std::this_thread::get_id());
      });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1) << "threads " << threads << " n " << n;
      const unsigned cap = threads == 0 ? pool_threads() : threads;
      EXPECT_LE(ids.size(), cap) << "threads " << threads << " n " << n;
    }
  }
}

TEST(ThreadPoolTest, SeveralCallersAtOnceAndNestedCalls) {
  // Callers on several threads share the pool, and pieces may start calls of their own; none may
  // lose or repeat a piece or wait forever.
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 100; ++round) {
        const size_t n = 50 + static_cast<size_t>((t * 37 + round * 11) % 400);
        std::atomic<size_t> sum{0};
        parallel_chunks(
            n, 3, [&](size_t begin, size_t end) { parallel_for(end - begin, 0, [&](size_t i) { sum += begin + i; }); });
        if (sum != n * (n - 1) / 2) failures++;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ThreadPoolTest, TheFirstExceptionComesBackAndStopsTheRest) {
  for (unsigned threads : {1u, 0u}) {
    std::atomic<size_t> started{0};
    try {
      parallel_for(10000, threads, [&](size_t i) {
        started++;
        if (i == 3) throw std::runtime_error("piece 3 failed");
        // Each other piece takes a moment, so that the helpers cannot run through every piece
        // while the failing thread waits for a core on a loaded machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      ADD_FAILURE() << "no exception, threads " << threads;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "piece 3 failed");
    }
    // Pieces already handed out finish, nothing much after them starts.
    EXPECT_LT(started.load(), 10000u) << "threads " << threads;
  }
  // The pool still works afterwards.
  std::atomic<size_t> count{0};
  parallel_chunks(1000, 1, [&](size_t begin, size_t end) { count += end - begin; });
  EXPECT_EQ(count.load(), 1000u);
}

}  // namespace
}  // namespace spotra
