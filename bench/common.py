"""Timing helpers shared by the benchmark scripts."""
import pathlib
import statistics
import sys
import time

# The client packages of this checkout, not copies installed from another one.
SOURCE = pathlib.Path(__file__).resolve().parent.parent / "python"
if SOURCE.is_dir() and str(SOURCE) not in sys.path:
    sys.path.insert(0, str(SOURCE))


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


def interleaved_medians(fns, repeat=7, warmup=2):
    """Median wall-clock seconds of each callable in the dict fns, timed in turn
    within every round, so a slow spell of the machine falls on all alike."""
    for _ in range(warmup):
        for fn in fns.values():
            fn()
    times = {name: [] for name in fns}
    for _ in range(repeat):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(ts) for name, ts in times.items()}


def page_coeffs(xs, ys, w=640.0, h=480.0):
    """Affine coefficients (ax, bx, ay, by) mapping data to page points, y downwards,
    so that the data fill a w x h page."""
    ax = w / (xs.max() - xs.min())
    ay = -h / (ys.max() - ys.min())
    return ax, -ax * xs.min(), ay, h - ay * ys.min()
