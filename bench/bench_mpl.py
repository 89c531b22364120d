"""savefig through quillmar_mpl against matplotlib's Agg, SVG and PDF backends
on the same figures (each figure built once, saved repeatedly)."""
import io
import pathlib
import sys

import numpy as np

from bench.common import median_time

try:
    import quillmar_mpl  # noqa: F401
except ImportError:  # a source checkout
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))

OURS = "module://quillmar_mpl"
PEERS = {"png": "agg", "svg": "svg", "pdf": "pdf"}
TYPICAL = ["line_legend", "log_axes", "scatter_colormap", "bar_chart", "histogram", "imshow", "contourf",
           "math_labels", "constrained_subplots", "annotations"]


def run(report):
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("matplotlib not installed; skipped")
        return
    from quillmar_mpl.figures import FIGURES, LARGE

    def saver(fig, fmt, backend):
        def go():
            fig.savefig(io.BytesIO(), format=fmt, backend=backend)
        return go

    for name in TYPICAL + list(LARGE):
        fig = FIGURES[name](np.random.default_rng(0))
        size = "1e5 points" if name in LARGE else "typical"
        for fmt, peer in PEERS.items():
            ours = median_time(saver(fig, fmt, OURS), repeat=5)
            theirs = median_time(saver(fig, fmt, peer), repeat=5)
            report(f"mpl savefig {name} {fmt} (640x480 px at 100 dpi)", ours, theirs, f"{size}; peer {peer}")
