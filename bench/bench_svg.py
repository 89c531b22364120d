"""SVG export: a 10^5-segment line and 10^4 markers, beside matplotlib writing the
same geometry (axes off, savefig format="svg"). Both sides are timed on a scene
or figure built beforehand, so only the export is measured. Path simplification
is off on both sides so that every segment is written."""
import io

import numpy as np

import _quillmar_core as qm
from bench.common import median_time, page_coeffs

W, H = 640.0, 480.0
RNG_SEED = 7


def _data(n):
    rng = np.random.default_rng(RNG_SEED)
    xs = np.linspace(0.0, 1.0, n)
    ys = np.cumsum(rng.standard_normal(n))
    return xs, ys


def _mpl_figure():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["path.simplify"] = False
    fig = plt.figure(figsize=(W / 72, H / 72), dpi=72)
    axes = fig.add_axes((0, 0, 1, 1))
    axes.set_axis_off()
    return plt, fig, axes


def _mpl_svg(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="svg")
    return buf.getvalue()


def run(report):
    # a line of 10^5 segments
    xs, ys = _data(100_001)
    scene = qm.Scene(W, H)
    scene.add_line_xform(xs, ys, *page_coeffs(xs, ys), (31, 119, 180, 255), 1.5, simplify=False)
    doc = scene.to_svg()
    assert doc.count("L") >= 100_000
    ours = median_time(scene.to_svg)
    plt, fig, axes = _mpl_figure()
    axes.plot(xs, ys, lw=1.5, color="#1f77b4")
    axes.set_xlim(xs.min(), xs.max())
    axes.set_ylim(ys.min(), ys.max())
    peer = median_time(lambda: _mpl_svg(fig))
    plt.close(fig)
    report("to_svg line 1e5 segments", ours, peer, f"{len(doc) / 1e6:.1f} MB of SVG")

    # 10^4 circle markers
    xs, ys = _data(10_000)
    rng = np.random.default_rng(RNG_SEED + 1)
    xs = rng.random(10_000)
    scene = qm.Scene(W, H)
    scene.add_markers_xform(xs, ys, *page_coeffs(xs, ys), "o", 6.0, (31, 119, 180, 255))
    doc = scene.to_svg()
    assert doc.count("<use ") == 10_000
    ours = median_time(scene.to_svg)
    plt, fig, axes = _mpl_figure()
    axes.plot(xs, ys, linestyle="none", marker="o", markersize=6.0, color="#1f77b4", markeredgewidth=0)
    axes.set_xlim(xs.min(), xs.max())
    axes.set_ylim(ys.min(), ys.max())
    peer = median_time(lambda: _mpl_svg(fig))
    plt.close(fig)
    report("to_svg 1e4 markers", ours, peer, f"{len(doc) / 1e6:.2f} MB of SVG")
