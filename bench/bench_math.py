"""Math labels: measuring 1,000 typical axis labels, and adding 1,000 labels to a
scene and saving it as PNG, beside matplotlib's mathtext parsing and drawing the
same labels (Agg). The labels carry a running number so that every timed call
sees strings it has not seen before: matplotlib caches parsed mathtext, and a
warm cache would measure a dictionary lookup instead of typesetting."""
import itertools

import numpy as np

import _quillmar_core as qm
from bench import peers
from bench.common import median_time

N = 1_000
W, H = 640.0, 480.0
SIZE = 10.0

TEMPLATES = [
    r"$\alpha_{%d}^2$",
    r"$\frac{dx_{%d}}{dt}$",
    r"$\sqrt{x^2+y_{%d}^2}$",
    r"$\sum_{i=1}^{%d} x_i$",
    r"speed %d ($\mathrm{m\,s^{-1}}$)",
]


def _label_sets():
    for k in itertools.count():
        yield [TEMPLATES[i % len(TEMPLATES)] % (i + k * N) for i in range(N)]


def _positions():
    rng = np.random.default_rng(5)
    return rng.random(N) * (W - 80), rng.random(N) * (H - 20) + 15


def run(report):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.font_manager import FontProperties
    from matplotlib.mathtext import MathTextParser

    # measure_math vs mathtext parsing to a laid-out box
    scene = qm.Scene(W, H)
    ours_sets = _label_sets()
    ours = median_time(lambda: [scene.measure_math(s, SIZE) for s in next(ours_sets)])
    parser = MathTextParser("path")
    prop = FontProperties(size=SIZE)
    peer_sets = _label_sets()

    def mpl_parse():
        for s in next(peer_sets):
            if "$" in s:
                parser.parse(s, dpi=72, prop=prop)

    peer = median_time(mpl_parse)
    report("measure_math 1e3 axis labels", ours, peer, "MathTextParser('path').parse per label")

    # unknown-command query: what the Python layer calls before warning
    ours_sets = _label_sets()
    report("math_unknown_commands 1e3 axis labels",
           median_time(lambda: [scene.math_unknown_commands(s, SIZE) for s in next(ours_sets)]), None)

    # add_math of 10^3 labels, then PNG at 100 dpi
    xs, ys = _positions()
    ours_sets = _label_sets()

    def ours_build():
        s = qm.Scene(W, H)
        for x, y, t in zip(xs, ys, next(ours_sets)):
            s.add_math(x, y, t, SIZE)
        return s

    if hasattr(qm.Scene, "to_png"):
        ours = median_time(lambda: ours_build().to_png(dpi=100.0))
        case = "add_math 1e3 labels + to_png (100 dpi)"
    else:
        ours = median_time(ours_build)
        case = "add_math 1e3 labels (no to_png in this build)"
    peer_sets = _label_sets()

    peer = median_time(lambda: peers.mpl_text(plt, W, H, 100.0, xs, ys, next(peer_sets), SIZE))
    report(case, ours, peer, "fig.text per label + savefig")
