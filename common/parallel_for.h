// parallel_for: runs fn(i) for every i in [0, n) on up to `threads` threads (the calling thread
// included), handing out indices one at a time. When a thread cannot be started the others (at
// least the caller) do its share, so the work always completes. fn must not throw.
// Internal to common/.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace spotra {

template <typename Fn>
void parallel_for(size_t n, unsigned threads, Fn&& fn) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  auto work = [&] {
    try {
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
    } catch (...) {
      next.store(n, std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < n; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;
    }
  }
  work();
  for (auto& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

// The machine's core count, at least 1 and at most `cap`.
inline unsigned hardware_threads(unsigned cap = 16) {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n < cap ? n : cap;
}

}  // namespace spotra
