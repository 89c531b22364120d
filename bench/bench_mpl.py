"""savefig through quillmar_mpl against matplotlib's Agg, SVG and PDF backends
on the same figures (each figure built once, saved repeatedly).

Beside each pair it times the floor: savefig through a canvas whose renderer
draws nothing and answers text measurements from a memo filled on the warm-up
run. What remains is matplotlib's own artist code (ticks, text layout, paths,
image resampling, savefig's bookkeeping), which every backend pays; peer time
over the floor is thus the best ratio any backend could reach on that figure.
(Figure.draw_without_rendering is no floor: it gets an Agg renderer through a
print run and measures every text with Agg again, which is backend work.)
"""
import io

import numpy as np

from bench.common import interleaved_medians

OURS = "module://quillmar_mpl"
FLOOR = "module://bench.bench_mpl"
PEERS = {"png": "agg", "svg": "svg", "pdf": "pdf"}
TYPICAL = ["line_legend", "log_axes", "scatter_colormap", "bar_chart", "histogram", "imshow", "contourf",
           "math_labels", "constrained_subplots", "annotations"]

try:
    from matplotlib.backend_bases import FigureCanvasBase, RendererBase
except ImportError:  # run() reports the skip
    FigureCanvas = None
else:
    _METRICS = {}

    def _prop_key(prop):
        return (tuple(prop.get_family()), prop.get_slant(), prop.get_variant(), prop.get_weight(),
                prop.get_stretch(), prop.get_size_in_points(), prop.get_file(), prop.get_math_fontfamily())

    class NullRenderer(RendererBase):
        """Draws nothing; measures text once per process through Agg."""

        def __init__(self, width, height, dpi):
            super().__init__()
            self.width, self.height, self.dpi = width, height, dpi
            self._agg = None

        def _measurer(self):
            if self._agg is None:
                from matplotlib.backends.backend_agg import RendererAgg
                self._agg = RendererAgg(1, 1, self.dpi)
            return self._agg

        def get_text_width_height_descent(self, s, prop, ismath):
            key = (s, _prop_key(prop), ismath, self.dpi)
            hit = _METRICS.get(key)
            if hit is None:
                hit = _METRICS[key] = self._measurer().get_text_width_height_descent(s, prop, ismath)
            return hit

        def _get_font_height_metrics(self, prop):
            key = ("line metrics", _prop_key(prop), self.dpi)
            hit = _METRICS.get(key)
            if hit is None:
                from matplotlib.font_manager import fontManager, get_font
                font = get_font(fontManager._find_fonts_by_props(prop))
                os2, head = font.get_sfnt_table("OS/2"), font.get_sfnt_table("head")
                if os2 is None:
                    return None, None, None
                scale = prop.get_size_in_points() * self.dpi / 72 / head["unitsPerEm"]
                hit = _METRICS[key] = (os2["sTypoAscender"] * scale, -os2["sTypoDescender"] * scale,
                                       os2["sTypoLineGap"] * scale)
            return hit

        def get_canvas_width_height(self):
            return self.width, self.height

        def option_image_nocomposite(self):
            return True

        def draw_path(self, gc, path, transform, rgbFace=None):
            pass

        def draw_markers(self, gc, marker_path, marker_trans, path, trans, rgbFace=None):
            pass

        def draw_path_collection(self, *args, **kwargs):
            pass

        def draw_quad_mesh(self, *args, **kwargs):
            pass

        def draw_gouraud_triangles(self, *args, **kwargs):
            pass

        def draw_image(self, gc, x, y, im, transform=None):
            pass

        def draw_text(self, gc, x, y, s, prop, angle, ismath=False, mtext=None):
            pass

    class FigureCanvas(FigureCanvasBase):
        """The floor's canvas: `savefig(backend="module://bench.bench_mpl")`."""

        filetypes = {"png": "", "svg": "", "pdf": ""}

        def _draw_nothing(self, filename_or_obj, **kwargs):
            fig = self.figure
            w, h = fig.get_size_inches() * fig.dpi
            fig.draw(NullRenderer(w, h, fig.dpi))

        print_png = print_svg = print_pdf = _draw_nothing


def _collection_figures():
    """Figures of 1e5 paths (or a dense shaded mesh) that go through the
    backend's collection route rather than one marker node: built here, since
    the gallery keeps to one large figure of each kind."""
    from matplotlib.collections import LineCollection
    from matplotlib.figure import Figure

    def axes():
        fig = Figure(figsize=(6.4, 4.8), dpi=100)
        return fig, fig.add_subplot()

    def scatter_sizes(rng):
        fig, ax = axes()
        x, y = rng.normal(size=(2, 100_000))
        ax.scatter(x, y, s=rng.random(100_000) * 20, c=x, alpha=0.5)
        return fig

    def errorbars(rng):
        fig, ax = axes()
        x = np.arange(100_000)
        ax.errorbar(x, np.sin(x / 1000), yerr=0.1, fmt="none", lw=0.3)
        return fig

    def line_collection(rng):
        fig, ax = axes()
        ax.add_collection(LineCollection(rng.random((100_000, 2, 2)), lw=0.3, colors=rng.random((100_000, 4))))
        return fig

    def uneven_mesh(rng):
        fig, ax = axes()
        ax.pcolormesh(np.cumsum(rng.random(317)), np.arange(317), rng.random((316, 316)))
        return fig

    def tripcolor(rng):
        fig, ax = axes()
        x, y = rng.random((2, 50_000))
        ax.tripcolor(x, y, np.sin(10 * x))
        return fig

    def gouraud(rng):
        fig, ax = axes()
        x, y = rng.random((2, 2000))
        ax.tripcolor(x, y, np.sin(10 * x) * y, shading="gouraud")
        return fig

    return {"scatter_sizes (1e5)": scatter_sizes, "errorbars (1e5)": errorbars,
            "line_collection (1e5)": line_collection, "uneven_mesh (1e5 cells)": uneven_mesh,
            "tripcolor (1e5 triangles)": tripcolor, "gouraud (4e3 triangles)": gouraud}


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
            t = interleaved_medians({"ours": saver(fig, fmt, OURS), "peer": saver(fig, fmt, peer),
                                     "floor": saver(fig, fmt, FLOOR)}, repeat=5, warmup=1)
            report(f"mpl savefig {name} {fmt} (640x480 px at 100 dpi)", t["ours"], t["peer"], f"{size}; peer {peer}")
            report(f"mpl floor {name} {fmt} (artist code, null renderer)", t["floor"], t["peer"],
                   f"best ratio any backend could reach; peer {peer}")
    # Seconds a save: one timed round each.
    for name, build in _collection_figures().items():
        fig = build(np.random.default_rng(0))
        for fmt, peer in PEERS.items():
            t = interleaved_medians({"ours": saver(fig, fmt, OURS), "peer": saver(fig, fmt, peer)}, repeat=1,
                                    warmup=1)
            report(f"mpl savefig {name} {fmt} (640x480 px at 100 dpi)", t["ours"], t["peer"],
                   f"collection route; peer {peer}")
