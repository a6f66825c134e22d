// A small process-wide pool of worker threads, started on first use and kept for the life of the
// process (starting threads for every call costs more than a whole mask upsampling on virtual
// machines). Several callers may use it at once: each call posts a job whose chunks are taken by
// the caller itself and by idle workers; the caller returns when all of its chunks are done.
// The pool object is never destroyed, so no worker outlives it.
#include "engine/parallel_chunks.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace spotra {
namespace {

struct Job {
  const std::function<void(size_t, size_t)>* fn = nullptr;
  size_t n = 0;
  size_t chunks = 0;
  size_t next = 0;  // next chunk to hand out; guarded by the pool's mutex
  size_t done = 0;  // chunks finished; guarded by the pool's mutex

  size_t begin(size_t k) const { return n * k / chunks; }
  void run(size_t k) const { (*fn)(begin(k), begin(k + 1)); }
};

class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may still wait on it at exit
    return *pool;
  }

  size_t threads() const { return workers_ + 1; }

  void run(Job& job) {
    std::unique_lock lock(mu_);
    try {
      jobs_.push_back(&job);
    } catch (const std::bad_alloc&) {
      lock.unlock();
      for (size_t k = 0; k < job.chunks; ++k) job.run(k);  // no room to post it: run it here
      return;
    }
    lock.unlock();
    wake_.notify_all();
    lock.lock();
    while (job.next < job.chunks) {
      const size_t k = job.next++;
      lock.unlock();
      job.run(k);
      lock.lock();
      ++job.done;
    }
    finished_.wait(lock, [&] { return job.done == job.chunks; });
    const auto it = std::find(jobs_.begin(), jobs_.end(), &job);
    if (it != jobs_.end()) jobs_.erase(it);
  }

 private:
  Pool() {
    const size_t cores = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    for (size_t i = 1; i < cores; ++i) {
      try {
        std::thread(&Pool::work, this).detach();
        ++workers_;
      } catch (const std::system_error&) {
        break;  // fewer workers; the callers do the rest
      }
    }
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      if (job->next >= job->chunks) {
        jobs_.pop_front();  // all handed out; its caller waits for the last ones
        continue;
      }
      const size_t k = job->next++;
      lock.unlock();
      job->run(k);
      lock.lock();
      if (++job->done == job->chunks) finished_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  size_t workers_ = 0;
};

}  // namespace

void parallel_chunks(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  Pool& pool = Pool::instance();
  // A few chunks per thread, so that a thread slowed down by the machine does not hold up the rest.
  const size_t chunks = std::clamp<size_t>(n / std::max<size_t>(min_chunk, 1), 1, 4 * pool.threads());
  if (chunks == 1) {
    fn(0, n);
    return;
  }
  Job job;
  job.fn = &fn;
  job.n = n;
  job.chunks = chunks;
  pool.run(job);
}

}  // namespace spotra
