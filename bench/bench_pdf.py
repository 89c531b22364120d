"""PDF export of one figure: a 10^4-point line, 10^4 circle markers and 200 text
labels, beside matplotlib's PDF backend drawing the same content with embedded
TrueType (Type 42) fonts. Both sides are timed on a scene or figure built
beforehand, so only the export is measured; the note gives both file sizes.
Path simplification is off on both sides so that every point is written."""
import io

import numpy as np

import _quillmar_core as qm
from bench.common import median_time

W, H = 640.0, 480.0
RNG_SEED = 11
N_LINE = 10_000
N_MARKERS = 10_000
N_LABELS = 200


def _data():
    rng = np.random.default_rng(RNG_SEED)
    lx = np.linspace(0.0, 1.0, N_LINE)
    ly = np.cumsum(rng.standard_normal(N_LINE))
    mx = rng.random(N_MARKERS)
    my = rng.random(N_MARKERS) * (ly.max() - ly.min()) + ly.min()
    labels = [(rng.random(), rng.random() * (ly.max() - ly.min()) + ly.min(), f"label {i}") for i in range(N_LABELS)]
    return lx, ly, mx, my, labels


def _coeffs(xs, ys):
    # data -> page points, y downwards, filling the page
    ax = W / (xs.max() - xs.min())
    bx = -ax * xs.min()
    ay = -H / (ys.max() - ys.min())
    by = H - ay * ys.min()
    return ax, bx, ay, by


def _scene(lx, ly, mx, my, labels):
    ax, bx, ay, by = _coeffs(lx, ly)
    s = qm.Scene(W, H)
    s.add_line_xform(lx, ly, ax, bx, ay, by, (31, 119, 180, 255), 1.5, simplify=False)
    s.add_markers_xform(mx, my, ax, bx, ay, by, "o", 6.0, (255, 127, 14, 255))
    for x, y, text in labels:
        s.add_text(ax * x + bx, ay * y + by, text, 8.0)
    return s


def _mpl_figure(lx, ly, mx, my, labels):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["path.simplify"] = False
    matplotlib.rcParams["pdf.fonttype"] = 42
    fig = plt.figure(figsize=(W / 72, H / 72), dpi=72)
    axes = fig.add_axes((0, 0, 1, 1))
    axes.set_axis_off()
    axes.plot(lx, ly, lw=1.5, color="#1f77b4")
    axes.plot(mx, my, linestyle="none", marker="o", markersize=6.0, color="#ff7f0e", markeredgewidth=0)
    for x, y, text in labels:
        axes.text(x, y, text, fontsize=8.0)
    axes.set_xlim(lx.min(), lx.max())
    axes.set_ylim(ly.min(), ly.max())
    return plt, fig


def _mpl_pdf(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="pdf")
    return buf.getvalue()


def run(report):
    data = _data()
    scene = _scene(*data)
    ours_doc = scene.to_pdf()
    ours = median_time(scene.to_pdf)
    plt, fig = _mpl_figure(*data)
    peer_doc = _mpl_pdf(fig)
    peer = median_time(lambda: _mpl_pdf(fig))
    plt.close(fig)
    report(
        "to_pdf line 1e4 points, 1e4 markers, 200 labels",
        ours,
        peer,
        f"{len(ours_doc) / 1e3:.0f} kB vs {len(peer_doc) / 1e3:.0f} kB of PDF",
    )
    tagged = median_time(lambda: scene.to_pdf(tagged=True, title="benchmark figure"))
    report("to_pdf same figure, tagged", tagged, peer)
