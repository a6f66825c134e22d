"""Timing helpers shared by the Python peers of the benchmark programs."""
import statistics
import time


def _times(fn, repeats):
    fn()  # warm up
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t) * 1000.0)
    return times


def median_ms(fn, repeats):
    """Median milliseconds of `repeats` calls of fn, after one warm-up call."""
    return statistics.median(_times(fn, repeats))


def best_ms(fn, repeats):
    """Fastest of `repeats` calls of fn, in milliseconds, after one warm-up call."""
    return min(_times(fn, repeats))
