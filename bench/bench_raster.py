"""Raster export: figures built and saved as PNG in memory by this module and by
matplotlib (Agg, same page size and dpi, axes off), PNG encoding on one worker
against two, exports from two Python threads, how free the interpreter lock is
during an export, and the peak memory of a large image export."""
import io
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import numpy as np

import _quillmar_core as qm
from bench import peers
from bench.common import interleaved_medians, median_time, page_coeffs

W, H = 640.0, 480.0
DPI = 200.0
BLUE = (31, 119, 180, 255)


def _lut():
    ramp = np.linspace(0, 1, 256)
    rgba = np.stack([ramp, 1 - np.abs(2 * ramp - 1), 1 - ramp, np.ones(256)], axis=1)
    return (rgba * 255).round().astype(np.uint8).tobytes()


# ------------------------------------------------------------------ figure builders (ours)


def ours_line(xs, ys):
    s = qm.Scene(W, H)
    s.add_line_xform(xs, ys, *page_coeffs(xs, ys), BLUE, 1.0)
    return s.to_png(dpi=DPI)


def ours_scatter(xs, ys, colors=None):
    s = qm.Scene(W, H)
    if colors is None:
        s.add_markers_xform(xs, ys, *page_coeffs(xs, ys), "o", 4.0, BLUE)
    else:
        s.add_markers_xform_colored(xs, ys, *page_coeffs(xs, ys), "o", 4.0, colors)
    return s.to_png(dpi=DPI)


def ours_image(field, lut):
    s = qm.Scene(W, H)
    n = field.shape[0]
    s.add_colormapped_image(field.ravel(), n, n, 0.0, 1.0, lut, True, 0, 0, W, H)
    return s.to_png(dpi=DPI)


def ours_empty():
    return qm.Scene(W, H).to_png(dpi=DPI)


# ------------------------------------------------------------------ the same with matplotlib


def _mpl():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _mpl_axes(plt):
    fig = plt.figure(figsize=(W / 72, H / 72), dpi=DPI)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.set_axis_off()
    return fig, ax


def _mpl_save(plt, fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=DPI)
    plt.close(fig)
    return buf.getvalue()


def mpl_line(plt, xs, ys):
    fig, ax = _mpl_axes(plt)
    ax.plot(xs, ys, lw=1.0, color="#1f77b4")
    ax.set_xlim(xs.min(), xs.max())
    ax.set_ylim(ys.min(), ys.max())
    return _mpl_save(plt, fig)


def mpl_scatter(plt, xs, ys, colors=None):
    fig, ax = _mpl_axes(plt)
    c = "#1f77b4" if colors is None else np.asarray(colors) / 255.0
    ax.scatter(xs, ys, s=16.0, c=c, linewidths=0)
    ax.set_xlim(xs.min(), xs.max())
    ax.set_ylim(ys.min(), ys.max())
    return _mpl_save(plt, fig)


def mpl_image(plt, field):
    fig, ax = _mpl_axes(plt)
    ax.imshow(field, cmap="viridis", vmin=0, vmax=1, aspect="auto", interpolation="antialiased")
    return _mpl_save(plt, fig)


def mpl_empty(plt):
    fig, _ = _mpl_axes(plt)
    return _mpl_save(plt, fig)


# ------------------------------------------------------------------ helpers run in a fresh process

_ENCODE_CHILD = r"""
import json, os, sys, time
import numpy as np
if sys.argv[1] == "1":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import _quillmar_core as qm
from bench import peers
from bench.common import interleaved_medians, median_time
rng = np.random.default_rng(0)
h, w = 3000, 4000
yy, xx = np.mgrid[0:h, 0:w]
px = np.empty((h, w, 4), np.uint8)
px[..., 0] = (xx * 255 // w)
px[..., 1] = (yy * 255 // h)
px[..., 2] = ((xx // 40 + yy // 40) % 2) * 200
px[..., 3] = 255
px[::7, :, :3] ^= rng.integers(0, 32, (len(range(0, h, 7)), w, 3), dtype=np.uint8)
s = qm.Scene(w, h)
s.add_image(px.tobytes(), w, h, 0, 0, w, h)
print(json.dumps(median_time(lambda: s.to_png(dpi=72), repeat=5)))
"""

# A child process builds a scene (the middle part), resets its peak memory to
# its present size and prints the growth of its peak over the export.
_MEMORY_PRELUDE = r"""
import json
import numpy as np
import _quillmar_core as qm

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
"""

_MEMORY_EXPORT = r"""
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
png = s.to_png(dpi=200)
peak = status("VmHWM")
print(json.dumps({"before": before, "after": peak, "raster": 1778 * 1333 * 4}))
"""

_MEMORY_CHILD = _MEMORY_PRELUDE + r"""
n = 2000
yy, xx = np.mgrid[0:n, 0:n] / n
field = (np.sin(xx * 9) * np.cos(yy * 7) + 1) / 2
ramp = np.linspace(0, 1, 256)
lut = (np.stack([ramp, ramp ** 2, 1 - ramp, np.ones(256)], 1) * 255).astype(np.uint8).tobytes()
s = qm.Scene(640, 480)
s.add_colormapped_image(field.ravel(), n, n, 0.0, 1.0, lut, True, 0, 0, 640, 480)
del field, xx, yy
""" + _MEMORY_EXPORT

_SCATTER_MEMORY_CHILD = _MEMORY_PRELUDE + r"""
n = 10_000_000
rng = np.random.default_rng(0)
x, y = rng.standard_normal(n), rng.standard_normal(n)
ax = 640 / (x.max() - x.min())
ay = -480 / (y.max() - y.min())
s = qm.Scene(640, 480)
s.add_markers_xform(x, y, ax, -ax * x.min(), ay, 480 - ay * y.min(), "o", 4.0, (31, 119, 180, 255))
del x, y
""" + _MEMORY_EXPORT


def _child(code, *args, env=None):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, **(env or {}))
    env["PYTHONPATH"] = os.pathsep.join(p for p in [root, env.get("PYTHONPATH", "")] if p)
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env, cwd=root,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


# ------------------------------------------------------------------ run

_FIGURES_CHILD = "from bench import bench_raster; bench_raster._figures_main()"


def _figures_main():
    """Times the figure cases and prints them as JSON (run in a child process with
    single-threaded BLAS, whose spinning threads would otherwise steal cores)."""
    rng = np.random.default_rng(0)
    n_line = 1_000_000
    lx = np.linspace(0.0, 1.0, n_line)
    ly = np.cumsum(rng.standard_normal(n_line))
    n_pts = 100_000
    sx, sy = rng.standard_normal(n_pts), rng.standard_normal(n_pts)
    cols = [(int(r), int(g), int(b), 255) for r, g, b in rng.integers(0, 256, (n_pts, 3))]
    m = 2000
    yy, xx = np.mgrid[0:m, 0:m] / m
    field = (np.sin(xx * 9) * np.cos(yy * 7) + 1) / 2
    lut = _lut()
    try:
        plt = _mpl()
    except ImportError:
        plt = None
    k = DPI / 72
    have = peers.available()
    lc, dc = page_coeffs(lx, ly), page_coeffs(sx, sy)
    line_dev = [(lx * lc[0] + lc[1]) * k, (ly * lc[2] + lc[3]) * k]
    dots_dev = [(sx * dc[0] + dc[1]) * k, (sy * dc[2] + dc[3]) * k]
    # Each figure: ours and every peer timed in turn within each round.
    figures = []
    line_peers = {"matplotlib": (lambda: mpl_line(plt, lx, ly)) if plt else None}
    if have["skia-python"]:
        pts = peers.skia_points(*line_dev)
        line_peers["skia-python"] = lambda: peers.skia_line(W, H, DPI, pts, 1.0, BLUE)
    if have["pycairo"]:
        path = peers.cairo_polyline_path(*line_dev)
        line_peers["pycairo"] = lambda: peers.cairo_stroke(W, H, DPI, path, 1.0, BLUE)
    figures.append(("1e6-point line, 640x480 pt @200 dpi", lambda: ours_line(lx, ly), line_peers, "target >= 10x"))
    dot_peers = {"matplotlib": (lambda: mpl_scatter(plt, sx, sy)) if plt else None}
    if have["skia-python"]:
        dpts = peers.skia_points(*dots_dev)
        dot_peers["skia-python"] = lambda: peers.skia_scatter(W, H, DPI, dpts, 4.0, BLUE)
    if have["pycairo"]:
        dpath = peers.cairo_dots_path(*dots_dev, 4.0 * k)
        dot_peers["pycairo"] = lambda: peers.cairo_fill(W, H, DPI, dpath, BLUE)
    figures.append(("1e5-point scatter, one colour", lambda: ours_scatter(sx, sy), dot_peers, "target >= 10x"))
    figures.append(("1e5-point scatter, colour per point", lambda: ours_scatter(sx, sy, cols),
                    {"matplotlib": (lambda: mpl_scatter(plt, sx, sy, cols)) if plt else None}, "target >= 10x"))
    figures.append(("2000x2000 colormapped image", lambda: ours_image(field, lut),
                    {"matplotlib": (lambda: mpl_image(plt, field)) if plt else None}, "target >= 5x"))
    figures.append(("empty 640x480 pt page @200 dpi (encoding)", ours_empty,
                    {"matplotlib": (lambda: mpl_empty(plt)) if plt else None}, "target >= 5x"))
    out = []
    for name, ours, peer_fns, note in figures:
        fns = {"ours": ours}
        fns.update({p: f for p, f in peer_fns.items() if f})
        # matplotlib's first few line figures take half as long again as later
        # ones: a few warm-up rounds before the seven timed ones.
        t = interleaved_medians(fns, repeat=7, warmup=3)
        for p, f in peer_fns.items():
            if f:
                out.append([f"{name} vs {p}", t["ours"], t[p], note if p == "matplotlib" else "interleaved, 7 rounds"])
            else:
                out.append([f"{name} vs {p}", t["ours"], None, f"{p} not installed"])
    print(json.dumps(out))


_THREADS_CHILD = "from bench import bench_raster; bench_raster._threads_main()"


def _threads_main():
    """Times 8 exports from two Python threads against one, and a counting thread
    beside exports, and prints them as JSON (run in a child process with
    single-threaded BLAS, like the figures)."""
    rng = np.random.default_rng(1)
    n = 100_000
    lx = np.linspace(0.0, 1.0, n)
    ly = np.cumsum(rng.standard_normal(n))
    sx, sy = rng.standard_normal(20_000), rng.standard_normal(20_000)

    scenes = []
    for k in range(8):
        s = qm.Scene(W, H)
        s.add_line_xform(lx, ly + k, *page_coeffs(lx, ly), BLUE, 1.0)
        s.add_markers_xform(sx, sy, *page_coeffs(sx, sy), "o", 3.0, (200, 60, 60, 120))
        scenes.append(s)

    def one_thread():
        for s in scenes:
            s.to_png(dpi=DPI)

    def two_threads():
        ts = [threading.Thread(target=lambda part=scenes[i::2]: [s.to_png(dpi=DPI) for s in part]) for i in (0, 1)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    # alternated, so a slow spell of the machine falls on both sides alike
    one_thread()
    two_threads()
    t_one, t_two = [], []
    for _ in range(7):
        t_one.append(median_time(one_thread, repeat=1, warmup=0))
        t_two.append(median_time(two_threads, repeat=1, warmup=0))
    t_one, t_two = statistics.median(t_one), statistics.median(t_two)

    def count_for(seconds, box):
        end = time.perf_counter() + seconds
        c = 0
        while time.perf_counter() < end:
            c += 1
        box.append(c / seconds)

    alone = []
    count_for(1.0, alone)
    during = []
    t = threading.Thread(target=count_for, args=(1.0, during))
    t.start()
    end = time.perf_counter() + 1.0
    while time.perf_counter() < end:
        scenes[0].to_png(dpi=DPI)
    t.join()
    print(json.dumps({"two": t_two, "one": t_one, "alone": alone[0], "during": during[0]}))


def run(report):
    single_blas = {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    for name, ours, peer, note in _child(_FIGURES_CHILD, env=single_blas):
        report(name, ours, peer, note)

    # encoding: two workers (ours) against one worker (peer column); the frame is
    # an image drawn 1:1, so the render before the encoding is a plain copy
    two = _child(_ENCODE_CHILD, "2")
    one = _child(_ENCODE_CHILD, "1")
    report("PNG of a 4000x3000 RGBA frame, 2 workers vs 1", two, one, "target >= 1.7x")

    th = _child(_THREADS_CHILD, env=single_blas)
    report("8 figures exported from 2 threads vs 1 thread", th["two"], th["one"], "target: ratio >= 1.0 (no slower)")

    # a pure-Python counting loop on a second thread while the main thread exports,
    # reported as times per million counts: ours = during exports, peer = alone
    frac = th["during"] / th["alone"]
    report("counting thread during exports vs alone (s per 1e6 counts)", 1e6 / th["during"], 1e6 / th["alone"],
           f"keeps {frac * 100:.0f}% of its solo rate; target >= 40%")

    # clip groups: 100 short strokes each in a group clipped to the axes box, against
    # the same strokes unclipped (peer column), as a plotting front end draws them
    def strokes(clip):
        sc = qm.Scene(460.8, 345.6)  # 640 x 480 px at 100 dpi
        for i in range(100):
            if clip:
                sc.begin_group(1, 0, 0, 1, 0, 0, clip=(57.6, 41.5, 357.1, 266.1))
            sc.add_path([(60 + i, 50), (300, 200 + i), (100, 250)], stroke_color=BLUE, stroke_width=1.5)
            if clip:
                sc.end_group()
        return sc

    clipped, plain = strokes(True), strokes(False)
    t = interleaved_medians({"clipped": lambda: clipped.to_rgba(dpi=100), "plain": lambda: plain.to_rgba(dpi=100)},
                            repeat=15, warmup=2)
    report("100 clipped strokes vs the same unclipped, 640x480 px raster", t["clipped"], t["plain"],
           f"{(t['clipped'] - t['plain']) * 1e4:.0f} us per clip group")

    # a fixed malloc threshold returns freed blocks to the system, so the peak
    # counts what the export itself holds rather than reused heap pages
    mem = _child(_MEMORY_CHILD, env={"MALLOC_MMAP_THRESHOLD_": "65536"})
    grown = max(0, mem["after"] - mem["before"])
    report("2000x2000 image export, peak memory growth (ours column: GB)", grown / 1e9, None,
           f"{grown / mem['raster']:.2f}x the final raster ({mem['raster'] / 1e6:.1f} MB); target < 4x")

    mem = _child(_SCATTER_MEMORY_CHILD, env={"MALLOC_MMAP_THRESHOLD_": "65536"})
    grown = max(0, mem["after"] - mem["before"])
    report("1e7-marker scatter export @200 dpi, peak memory growth after the scene is built (ours column: GB)",
           grown / 1e9, None, f"{grown / mem['raster']:.2f}x the final raster; target <= 3x")
