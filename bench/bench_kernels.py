"""Data kernels beside numpy, scipy, matplotlib and contourpy, on the same data."""
import numpy as np

import _quillmar_core as q
from bench.common import median_time


def _project_numpy(xs, ys, zs, elev, azim, box, dev):
    e, a = np.radians(elev), np.radians(azim)
    view = np.array([np.cos(e) * np.cos(a), np.cos(e) * np.sin(a), np.sin(e)])
    view /= np.linalg.norm(view)
    right = np.array([-view[1], view[0], 0.0])
    right /= np.linalg.norm(right)
    up = np.cross(view, right)
    xmin, xspan, ymin, yspan, zmin, zspan = box
    ccx, ccy, scx, scy, scale = dev
    nx = (xs - xmin) / xspan - 0.5
    ny = (ys - ymin) / yspan - 0.5
    nz = (zs - zmin) / zspan - 0.5
    dx = (nx * right[0] + ny * right[1] + nz * right[2] - scx) * scale + ccx
    dy = ccy - (nx * up[0] + ny * up[1] + nz * up[2] - scy) * scale
    depth = nx * view[0] + ny * view[1] + nz * view[2]
    return dx, dy, depth


def run(report):
    rng = np.random.default_rng(0)

    v = rng.standard_normal(10_000_000)
    v[::1000] = np.nan
    report("data_range 1e7 float64 (copied first)", median_time(lambda: q.data_range(v)),
           median_time(lambda: (np.nanmin(v), np.nanmax(v))), "numpy nanmin + nanmax")

    w = rng.standard_normal(10_000_000)
    report("histogram 1e7 values, 100 bins", median_time(lambda: q.histogram(w, 100)),
           median_time(lambda: np.histogram(w, 100)), "numpy.histogram")

    x = rng.standard_normal(1_000_000)
    y = rng.standard_normal(1_000_000)
    report("hist2d 1e6 points, 200 x 200 bins", median_time(lambda: q.hist2d(x, y, 200, 200, -4, 4, -4, 4)),
           median_time(lambda: np.histogram2d(x, y, bins=200, range=((-4, 4), (-4, 4)))), "numpy.histogram2d")

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots()

        def mpl_hexbin():
            coll = ax.hexbin(x, y, gridsize=100, extent=(-4, 4, -4, 4))
            coll.remove()

        peer = median_time(mpl_hexbin)
        plt.close(fig)
    except ImportError:
        peer = None
    report("hexbin 1e6 points, gridsize 100", median_time(lambda: q.hexbin(x, y, 100, -4, 4, -4, 4)), peer,
           "matplotlib Axes.hexbin (counting plus its collection)")

    samples = rng.standard_normal(10_000)
    grid = np.linspace(-4, 4, 1000)
    try:
        from scipy.stats import gaussian_kde

        peer = median_time(lambda: gaussian_kde(samples)(grid))
    except ImportError:
        peer = None
    report("gaussian_kde 1e4 samples on 1000 points", median_time(lambda: q.gaussian_kde(samples, grid, 0)), peer,
           "scipy.stats.gaussian_kde")

    n = 1000
    ax_ = np.linspace(-3, 3, n)
    gx, gy = np.meshgrid(ax_, ax_)
    z = np.sin(gx * 1.7) * np.cos(gy * 2.3) + 0.3 * np.exp(-(gx**2 + gy**2))
    levels = np.linspace(-0.9, 0.9, 10)
    flat = z.ravel()
    try:
        from contourpy import contour_generator

        def cpy():
            gen = contour_generator(z=z, line_type="Separate")
            return [gen.lines(lv) for lv in levels]

        peer = median_time(cpy)
    except ImportError:
        peer = None
    report("contour_lines 1000 x 1000 grid, 10 levels", median_time(lambda: q.contour_lines(flat, n, n, levels)),
           peer, "contourpy lines, same levels")

    px = rng.uniform(0, 10, 1_000_000)
    py = rng.uniform(-5, 5, 1_000_000)
    pz = rng.uniform(0, 100, 1_000_000)
    box = (0.0, 10.0, -5.0, 10.0, 0.0, 100.0)
    dev = (320.0, 240.0, 0.0, 0.0, 200.0)
    report("project3d 1e6 points (three lists)",
           median_time(lambda: q.project3d(px, py, pz, 30, -60, *box, *dev)),
           median_time(lambda: _project_numpy(px, py, pz, 30, -60, box, dev)), "numpy arrays")

    _dtype_table(report, rng)


def _interleaved(a, b, repeat=7):
    """Medians of a() and b() over `repeat` alternating runs after one warm-up each."""
    import statistics
    import time

    a()
    b()
    ta, tb = [], []
    for _ in range(repeat):
        for fn, ts in ((a, ta), (b, tb)):
            t0 = time.perf_counter()
            fn()
            ts.append(time.perf_counter() - t0)
    return statistics.median(ta), statistics.median(tb)


def _dtype_table(report, rng):
    """Every numeric item type and layout against contiguous float64 of the same
    values (the 'peer' column): ratio = float64 time / this kind's time, so
    above 0.5 means within 2x of float64."""
    n = 1_000_000
    base = rng.uniform(0, 100, n)
    other = rng.uniform(0, 100, n)
    wide = np.repeat(base, 2)
    kinds = {
        "float32": base.astype(np.float32),
        "float16": base.astype(np.float16),
        "int8": base.astype(np.int8),
        "int16": base.astype(np.int16),
        "int32": base.astype(np.int32),
        "int64": base.astype(np.int64),
        "uint8": base.astype(np.uint8),
        "uint16": base.astype(np.uint16),
        "uint32": base.astype(np.uint32),
        "uint64": base.astype(np.uint64),
        "bool": base > 50,
        "float64 strided": wide[::2],
        "float64 reversed": base[::-1],
        "float64 byte-swapped": base.astype(">f8"),
        "float32 strided": wide.astype(np.float32)[::2],
    }
    colors = [(int(i) % 256, 0, 0, 255) for i in range(100_000)]

    def line(xs):
        s = q.Scene(640, 480)
        s.add_line_xform(xs, other, 6.4, 0.0, -4.8, 480.0, (0, 0, 0, 255), 1.0)

    def markers(xs):
        s = q.Scene(640, 480)
        s.add_markers_xform_colored(xs[:100_000], other[:100_000], 6.4, 0.0, -4.8, 480.0, "o", 3.0, colors)

    calls = [
        ("data_range 1e6", lambda v: q.data_range(v)),
        ("histogram 1e6, 100 bins", lambda v: q.histogram(v, 100)),
        ("hist2d 1e6, 100 x 100", lambda v: q.hist2d(v, other, 100, 100, 0, 100, 0, 100)),
        ("add_line_xform 1e6 xs", line),
        ("add_markers_xform_colored 1e5 xs", markers),
    ]
    for call, fn in calls:
        for kind, v in kinds.items():
            ref_v = v.astype(np.float64)  # the same values as contiguous float64
            ours, f64 = _interleaved(lambda: fn(v), lambda: fn(ref_v))
            report(f"{call}: {kind}", ours, f64, "peer = contiguous float64 of the same values")
