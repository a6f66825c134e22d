/*
 * Keeps one process-wide flag. Once it is set, each trace_phase call reads the monotonic clock and
 * this process's and this thread's CPU clocks, and prints them as one line on standard error.
 */
#include "desktop/shell/start_trace.h"

#include <atomic>
#include <ctime>

#include <glib.h>

namespace spotra {
namespace {

std::atomic<bool> enabled{false};

double seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  // Whole seconds plus the nanosecond part as a fraction; 2 s and 500000000 ns give 2.5.
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

}  // namespace

void enable_start_trace() { enabled.store(true, std::memory_order_relaxed); }

bool start_trace_enabled() { return enabled.load(std::memory_order_relaxed); }

void trace_phase(const char* name) {
  if (!enabled.load(std::memory_order_relaxed)) return;
  const double now = seconds(CLOCK_MONOTONIC);
  g_printerr("phase %s %.6f %.1f %.1f\n", name, now, seconds(CLOCK_PROCESS_CPUTIME_ID) * 1e3,
             seconds(CLOCK_THREAD_CPUTIME_ID) * 1e3);
}

}  // namespace spotra
