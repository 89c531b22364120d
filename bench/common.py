"""Timing helpers shared by the benchmark scripts."""
import statistics
import time


def median_time(fn, repeat=5, warmup=1):
    """Median wall-clock seconds of fn() over `repeat` runs after `warmup` runs."""
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)
