"""PDF export beside matplotlib's PDF backend (embedded TrueType, Type 42 fonts),
one figure per case: a 10^6-point line, 10^5 markers each in its own colour, a
1000 x 1000 RGBA image (opaque, and translucent so that it carries a soft mask),
a page of 2000 text labels, and a mixed figure (10^4-point line, 10^4 markers,
200 labels), plain and tagged. Both sides export a scene or
figure built beforehand, so only the export is timed; runs alternate between
the two sides and the medians of 9 are compared. Path simplification is off on
both sides so that every point is written. The note gives both file sizes."""
import io
import statistics
import time

import numpy as np

import _quillmar_core as qm
from bench.common import page_coeffs

W, H = 640.0, 480.0
RNG_SEED = 11
REPEAT = 9


def interleaved(ours, peer, repeat=REPEAT):
    """Medians of ours() and peer() over `repeat` alternating runs after one warm-up each."""
    ours()
    if peer:
        peer()
    to, tp = [], []
    for _ in range(repeat):
        t0 = time.perf_counter()
        ours()
        to.append(time.perf_counter() - t0)
        if peer:
            t0 = time.perf_counter()
            peer()
            tp.append(time.perf_counter() - t0)
    return statistics.median(to), (statistics.median(tp) if tp else None)


def _mpl():
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    matplotlib.rcParams["path.simplify"] = False
    matplotlib.rcParams["pdf.fonttype"] = 42
    return plt


def _mpl_axes(plt):
    fig = plt.figure(figsize=(W / 72, H / 72), dpi=72)
    axes = fig.add_axes((0, 0, 1, 1))
    axes.set_axis_off()
    return fig, axes


def _mpl_pdf(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="pdf")
    return buf.getvalue()


def _hex(c):
    return "#%02x%02x%02x" % c[:3]


# ---------------------------------------------------------------- figures
# Each returns (our scene, a function drawing the same on matplotlib axes).


def fig_line(rng):
    n = 1_000_000
    xs = np.linspace(0.0, 1.0, n)
    ys = np.cumsum(rng.standard_normal(n))
    s = qm.Scene(W, H)
    s.add_line_xform(xs, ys, *page_coeffs(xs, ys), (31, 119, 180, 255), 1.0, simplify=False)

    def mpl(axes):
        axes.plot(xs, ys, lw=1.0, color="#1f77b4")
        axes.set_xlim(xs.min(), xs.max())
        axes.set_ylim(ys.min(), ys.max())

    return s, mpl


def fig_scatter(rng):
    n = 100_000
    xs, ys = rng.random(n), rng.random(n)
    rgb = rng.integers(0, 256, size=(n, 3))
    colors = [(int(r), int(g), int(b), 255) for r, g, b in rgb]
    s = qm.Scene(W, H)
    s.add_markers_xform_colored(xs, ys, *page_coeffs(xs, ys), "o", 4.0, colors)

    def mpl(axes):
        axes.scatter(xs, ys, s=16.0, c=rgb / 255.0, marker="o", linewidths=0)
        axes.set_xlim(xs.min(), xs.max())
        axes.set_ylim(ys.min(), ys.max())

    return s, mpl


def _picture(rng, translucent):
    # a gradient with a pattern and noise; translucent adds an alpha ramp, so the
    # PDF carries a colour and a soft mask stream
    n = 1000
    yy, xx = np.mgrid[0:n, 0:n]
    px = np.empty((n, n, 4), np.uint8)
    px[..., 0] = (xx * 255) // n
    px[..., 1] = (yy * 255) // n
    px[..., 2] = (xx ^ yy) & 0xFF
    px[..., 3] = 64 + (xx + yy) * 191 // (2 * n) if translucent else 255
    px[..., :3] = np.clip(px[..., :3].astype(int) + rng.integers(-8, 9, size=(n, n, 3)), 0, 255)
    s = qm.Scene(W, H)
    s.add_image(px.tobytes(), n, n, 0.0, 0.0, W, H)

    def mpl(axes):
        axes.imshow(px, interpolation="none", aspect="auto", extent=(0, 1, 0, 1))

    return s, mpl


def fig_image(rng):
    return _picture(rng, False)


def fig_image_alpha(rng):
    return _picture(rng, True)


def fig_text(rng):
    n = 2000
    pos = rng.random((n, 2))
    s = qm.Scene(W, H)
    for i, (x, y) in enumerate(pos):
        s.add_text(x * W, (1 - y) * H, f"label {i}", 7.0)

    def mpl(axes):
        for i, (x, y) in enumerate(pos):
            axes.text(x, y, f"label {i}", fontsize=7.0)

    return s, mpl


def fig_mixed(rng):
    lx = np.linspace(0.0, 1.0, 10_000)
    ly = np.cumsum(rng.standard_normal(10_000))
    mx = rng.random(10_000)
    my = rng.random(10_000) * (ly.max() - ly.min()) + ly.min()
    labels = [(rng.random(), rng.random() * (ly.max() - ly.min()) + ly.min(), f"label {i}") for i in range(200)]
    ax, bx, ay, by = page_coeffs(lx, ly)
    s = qm.Scene(W, H)
    s.add_line_xform(lx, ly, ax, bx, ay, by, (31, 119, 180, 255), 1.5, simplify=False)
    s.add_markers_xform(mx, my, ax, bx, ay, by, "o", 6.0, (255, 127, 14, 255))
    for x, y, text in labels:
        s.add_text(ax * x + bx, ay * y + by, text, 8.0)

    def mpl(axes):
        axes.plot(lx, ly, lw=1.5, color="#1f77b4")
        axes.plot(mx, my, linestyle="none", marker="o", markersize=6.0, color="#ff7f0e", markeredgewidth=0)
        for x, y, text in labels:
            axes.text(x, y, text, fontsize=8.0)
        axes.set_xlim(lx.min(), lx.max())
        axes.set_ylim(ly.min(), ly.max())

    return s, mpl


FIGURES = [
    ("to_pdf line 1e6 points", fig_line),
    ("to_pdf scatter 1e5 markers, each its own colour", fig_scatter),
    ("to_pdf image 1000 x 1000 RGBA", fig_image),
    ("to_pdf image 1000 x 1000 RGBA, translucent", fig_image_alpha),
    ("to_pdf text page, 2000 labels", fig_text),
    ("to_pdf line 1e4 points, 1e4 markers, 200 labels", fig_mixed),
]


def run(report):
    plt = _mpl()
    for case, build in FIGURES:
        rng = np.random.default_rng(RNG_SEED)
        scene, draw = build(rng)
        ours_doc = scene.to_pdf()
        fig = peer_fn = None
        note = f"{len(ours_doc) / 1e3:.0f} kB"
        if plt is not None:
            fig, axes = _mpl_axes(plt)
            draw(axes)
            peer_doc = _mpl_pdf(fig)
            peer_fn = lambda: _mpl_pdf(fig)  # noqa: E731
            note += f" vs {len(peer_doc) / 1e3:.0f} kB of PDF"
        ours, peer = interleaved(scene.to_pdf, peer_fn)
        report(case, ours, peer, note)
        if case.startswith("to_pdf line 1e4"):
            tagged, peer2 = interleaved(lambda: scene.to_pdf(tagged=True, title="benchmark figure"), peer_fn)
            report("to_pdf same figure, tagged", tagged, peer2)
        if fig is not None:
            plt.close(fig)
