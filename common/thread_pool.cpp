// Each call posts a job (a count of pieces and how many workers may help); the caller and idle
// workers take its pieces one at a time under the pool's lock, and the caller returns once every
// piece it handed out is done. The pool object is never destroyed, so no worker outlives it.
#include "common/thread_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/cpu_cores.h"

namespace spotra {
namespace {

struct Job {
  const std::function<void(size_t)>* piece = nullptr;
  size_t pieces = 0;
  size_t max_helpers = 0;  // workers allowed to help besides the caller
  // Guarded by the pool's mutex:
  size_t next = 0;     // next piece to hand out
  size_t done = 0;     // pieces finished or never to be started
  size_t helpers = 0;  // workers working on it now
  std::exception_ptr failure;

  bool wants_help() const { return next < pieces && helpers < max_helpers; }
};

class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool();  // never destroyed: workers may still wait on it at exit
    return *pool;
  }

  unsigned threads() const { return workers_ + 1; }

  // Runs every piece of `job`; rethrows the first exception of a piece.
  void run(Job& job) {
    std::unique_lock lock(mu_);
    bool posted = false;
    if (job.max_helpers > 0 && workers_ > 0) {
      try {
        jobs_.push_back(&job);
        posted = true;
      } catch (const std::bad_alloc&) {
        // no room to post it: the caller runs every piece
      }
    }
    if (posted) {
      lock.unlock();
      wake_.notify_all();
      lock.lock();
    }
    work_on(job, lock);
    finished_.wait(lock, [&] { return job.done == job.pieces; });
    if (posted) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    if (job.failure) std::rethrow_exception(job.failure);
  }

 private:
  Pool() {
    const unsigned cores = std::clamp(usable_cores(), 1u, 256u);
    for (unsigned i = 1; i < cores; ++i) {
      try {
        std::thread(&Pool::work, this).detach();
        ++workers_;
      } catch (const std::system_error&) {
        break;  // fewer workers; the callers do the rest
      }
    }
  }

  // Takes pieces of `job` until none is left. `lock` holds mu_ on entry and on return.
  void work_on(Job& job, std::unique_lock<std::mutex>& lock) {
    while (job.next < job.pieces) {
      const size_t k = job.next++;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job.piece)(k);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      ++job.done;
      if (failure && !job.failure) {
        job.failure = failure;
        job.done += job.pieces - job.next;  // the rest never starts
        job.next = job.pieces;
      }
    }
    if (job.done == job.pieces) finished_.notify_all();
  }

  Job* job_wanting_help() {
    for (Job* job : jobs_) {
      if (job->wants_help()) return job;
    }
    return nullptr;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      Job* job = nullptr;
      wake_.wait(lock, [&] { return (job = job_wanting_help()) != nullptr; });
      ++job->helpers;
      work_on(*job, lock);
      --job->helpers;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Job*> jobs_;
  unsigned workers_ = 0;
};

}  // namespace

unsigned pool_threads() { return Pool::instance().threads(); }

void parallel_for(size_t n, unsigned threads, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  Pool& pool = Pool::instance();
  const unsigned allowed = threads == 0 ? pool.threads() : std::min(threads, pool.threads());
  if (n == 1 || allowed <= 1) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  Job job;
  job.piece = &fn;
  job.pieces = n;
  job.max_helpers = std::min<size_t>(allowed - 1, n - 1);
  pool.run(job);
}

void parallel_chunks(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& fn) {
  if (n == 0) return;
  // A few chunks per thread, so that a thread slowed down by the machine does not hold up the rest.
  const size_t chunks = std::clamp<size_t>(n / std::max<size_t>(min_chunk, 1), 1, 4 * size_t{pool_threads()});
  if (chunks == 1) {
    fn(0, n);
    return;
  }
  parallel_for(chunks, 0, [&](size_t k) { fn(n * k / chunks, n * (k + 1) / chunks); });
}

}  // namespace spotra
