"""Text: measuring 10^4 short labels, and adding 10^4 labels to a scene and saving it
as PNG, beside matplotlib doing the same with Text objects on a figure (Agg). Every
timed call gets labels it has not seen before, so neither side profits from a
layout cache filled by an earlier repeat. Last, the first text call in a fresh
process, which builds the host font database."""
import itertools
import subprocess
import sys
import time

import numpy as np

import _quillmar_core as qm
from bench import peers
from bench.common import interleaved_medians, median_time

N = 10_000
W, H = 640.0, 480.0
SIZE = 10.0


def _label_sets():
    # tick-like and word-like labels, new ones on every call
    for k in itertools.count():
        yield [f"{(i + k * N) * 0.37:.4g} s" if i % 2 else f"label {i + k * N}" for i in range(N)]


def _positions():
    rng = np.random.default_rng(3)
    return rng.random(N) * (W - 60), rng.random(N) * (H - 10) + 10


def _mpl():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _first_call_seconds():
    code = (
        "import time, _quillmar_core as q\n"
        "t = time.perf_counter(); q.Scene(1, 1).measure_text('x', 10)\n"
        "print(time.perf_counter() - t)\n"
    )
    runs = []
    for _ in range(5):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        runs.append(float(out.stdout.strip().splitlines()[-1]))
    return sorted(runs)[len(runs) // 2]


def run(report):
    plt = _mpl()
    from matplotlib.text import Text

    # measure_text of 10^4 short labels
    scene = qm.Scene(W, H)
    ours_sets = _label_sets()
    ours = median_time(lambda: [scene.measure_text(s, SIZE) for s in next(ours_sets)])
    fig = plt.figure(figsize=(W / 72, H / 72), dpi=72)
    renderer = fig.canvas.get_renderer()
    peer_sets = _label_sets()

    def mpl_measure():
        for s in next(peer_sets):
            Text(0, 0, s, fontsize=SIZE, figure=fig).get_window_extent(renderer)

    peer = median_time(mpl_measure)
    plt.close(fig)
    report("measure_text 1e4 labels", ours, peer, "Text.get_window_extent per label")

    # add_text of 10^4 labels, then PNG at 100 dpi, beside matplotlib, skia-python
    # and pycairo drawing the same labels (Liberation Sans) and encoding a PNG,
    # all timed in turn within each of seven rounds
    xs, ys = _positions()
    ours_sets, mpl_sets, skia_sets, cairo_sets = _label_sets(), _label_sets(), _label_sets(), _label_sets()

    def ours_png():
        s = qm.Scene(W, H)
        for x, y, t in zip(xs, ys, next(ours_sets)):
            s.add_text(x, y, t, SIZE)
        return s.to_png(dpi=100.0)

    fns = {"ours": ours_png, "matplotlib": lambda: peers.mpl_text(plt, W, H, 100.0, xs, ys, next(mpl_sets), SIZE)}
    have = peers.available()
    if have["skia-python"]:
        fns["skia-python"] = lambda: peers.skia_text(W, H, 100.0, xs, ys, next(skia_sets), SIZE)
    if have["pycairo"]:
        fns["pycairo"] = lambda: peers.cairo_text(W, H, 100.0, xs, ys, next(cairo_sets), SIZE)
    t = interleaved_medians(fns, repeat=7, warmup=1)
    notes = {"matplotlib": "fig.text per label + savefig", "skia-python": "drawString per label + encode",
             "pycairo": "show_text per label + write_to_png"}
    for p in ("matplotlib", "skia-python", "pycairo"):
        name = f"add_text 1e4 labels + to_png (100 dpi) vs {p}"
        if p in t:
            report(name, t["ours"], t[p], notes[p] + "; interleaved, 7 rounds")
        else:
            report(name, t["ours"], None, f"{p} not installed")

    # the same labels' export alone (the scene built once), beside the peers' whole page
    scene = qm.Scene(W, H)
    for x, y, lab in zip(xs, ys, next(ours_sets)):
        scene.add_text(x, y, lab, SIZE)
    export = median_time(lambda: scene.to_png(dpi=100.0), repeat=7)
    report("to_png of a built 1e4-label page (100 dpi), export alone", export, None, "glyph filling and encoding")

    # plain-Latin labels through add_text alone: the shaping path bidirectional
    # text handling must not slow down (no peer: watch this line between runs)
    latin = _label_sets()
    latin_scene = qm.Scene(W, H)

    def latin_add():
        for x, y, lab in zip(xs, ys, next(latin)):
            latin_scene.add_text(x, y, lab, SIZE)

    report("add_text of 1e4 plain-Latin labels (shaping only)", median_time(latin_add, repeat=7), None,
           "ASCII labels; compare between runs")

    t0 = time.perf_counter()
    first = _first_call_seconds()
    report(
        "first text call in a fresh process",
        first,
        None,
        f"builds the host font database; target under 200 ms ({time.perf_counter() - t0:.1f} s for 5 processes)",
    )
