"""The matplotlib backend: figures saved through a Scene agree with Agg, and
savefig's options behave as with matplotlib's own backends."""
import io
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
from PIL import Image  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
import quillmar_mpl  # noqa: E402,F401  (this checkout's, see conftest)

from matplotlib.figure import Figure  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402

import _quillmar_core as qm  # noqa: E402
from quillmar_mpl import RendererQuillmar  # noqa: E402
from quillmar_mpl.figures import FIGURES  # noqa: E402

OURS = "module://quillmar_mpl"

pytestmark = pytest.mark.usefixtures("keep_core_fonts")
# Mean absolute difference per channel (0-255) between Agg's PNG and ours. The
# two differ in glyph rasterisation and hinting, text extents (Agg measures
# glyph ink, the backend estimates it from line metrics) and antialiasing;
# measured at most 4.8 (the uneven mesh).
MEAN_DIFF = 8.0


def save(fig, backend, fmt="png", **kw):
    buf = io.BytesIO()
    fig.savefig(buf, format=fmt, backend=backend, **kw)
    return buf.getvalue()


def pixels(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA")).astype(float)


@pytest.mark.parametrize("name", sorted(FIGURES))
def test_png_agrees_with_agg(name):
    build = FIGURES[name]
    agg = pixels(save(build(np.random.default_rng(0)), "agg"))
    ours = pixels(save(build(np.random.default_rng(0)), OURS))
    assert ours.shape == agg.shape
    diff = np.abs(ours - agg).mean()
    assert diff < MEAN_DIFF, diff
    # and the figure is really drawn: it differs from a blank page far more
    blank = np.full_like(ours, 255.0)
    assert np.abs(agg - blank).mean() > 2 * diff or np.abs(ours - blank).mean() > 1.0


def pdf_pixels(pdf, dpi):
    tool = shutil.which("pdftoppm")
    if tool is None:
        pytest.skip("pdftoppm not installed")
    r = subprocess.run([tool, "-r", str(dpi), "-png", "-singlefile", "-"], input=pdf, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return pixels(r.stdout)


def svg_pixels(svg, dpi):
    tool = shutil.which("rsvg-convert")
    if tool is None:
        pytest.skip("rsvg-convert not installed")
    r = subprocess.run([tool, "-d", str(dpi), "-p", str(dpi)], input=svg, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return pixels(r.stdout)


@pytest.mark.parametrize("name", ["line_legend", "scatter_colormap", "imshow", "contourf", "math_labels",
                                  "clip_path_image", "barh_hatched"])
@pytest.mark.parametrize("fmt", ["pdf", "svg"])
def test_vector_output_agrees_with_agg(name, fmt):
    build = FIGURES[name]
    agg = pixels(save(build(np.random.default_rng(0)), "agg"))
    doc = save(build(np.random.default_rng(0)), OURS, fmt)
    ours = pdf_pixels(doc, 100) if fmt == "pdf" else svg_pixels(doc, 100)
    # viewers may round the page size up by a pixel
    assert abs(ours.shape[0] - agg.shape[0]) <= 1 and abs(ours.shape[1] - agg.shape[1]) <= 1
    h, w = min(ours.shape[0], agg.shape[0]), min(ours.shape[1], agg.shape[1])
    ours, agg = ours[:h, :w], agg[:h, :w]
    ours[..., :3] = ours[..., :3] * (ours[..., 3:] / 255.0) + 255.0 * (1 - ours[..., 3:] / 255.0)
    diff = np.abs(ours[..., :3] - agg[..., :3]).mean()
    assert diff < MEAN_DIFF, diff


@pytest.mark.parametrize("fmt", ["pdf", "svg"])
def test_rasterized_artists_become_images_in_vector_output(fmt):
    def build():
        fig = Figure(figsize=(4, 3), dpi=100)
        ax = fig.add_subplot()
        ax.plot(np.sin(np.linspace(0, 6, 200)), lw=3, rasterized=True)
        ax.text(20, 0.5, "rasterized text", fontsize=14, rasterized=True)
        ax.set_title("vector title")
        return fig

    doc = save(build(), OURS, fmt)
    assert (b"/Subtype /Image" in doc or b"/Subtype/Image" in doc) if fmt == "pdf" else b"<image" in doc
    agg = pixels(save(build(), "agg"))
    ours = pdf_pixels(doc, 100) if fmt == "pdf" else svg_pixels(doc, 100)
    h, w = min(ours.shape[0], agg.shape[0]), min(ours.shape[1], agg.shape[1])
    ours, agg = ours[:h, :w], agg[:h, :w]
    ours[..., :3] = ours[..., :3] * (ours[..., 3:] / 255.0) + 255.0 * (1 - ours[..., 3:] / 255.0)
    assert np.abs(ours[..., :3] - agg[..., :3]).mean() < MEAN_DIFF


@pytest.mark.parametrize("kw", [{}, {"bbox_inches": "tight"}])
@pytest.mark.parametrize("rasterized", [False, True])
def test_layout_passes_draw_nothing_into_the_scene(monkeypatch, kw, rasterized):
    # constrained layout and a tight bounding box first lay the figure out
    # with drawing disabled: only the final pass may reach the scene, also
    # when an artist switched to the raster renderer and back before
    drawn = []
    draw_text = RendererQuillmar.draw_text

    def counting(self, gc, x, y, s, *args, **kwargs):
        drawn.append(s)
        return draw_text(self, gc, x, y, s, *args, **kwargs)

    monkeypatch.setattr(RendererQuillmar, "draw_text", counting)
    fig = Figure(figsize=(4, 3), dpi=100, layout="constrained")
    for k, ax in enumerate(fig.subplots(1, 2)):
        ax.plot([0, 1], [k, 1 - k], rasterized=rasterized)
        ax.set_title(f"panel {k}")
    fig.suptitle("both panels")
    save(fig, OURS, "pdf", **kw)
    assert sorted(t for t in drawn if "panel" in t) == ["both panels", "panel 0", "panel 1"]


def simple_figure(**kw):
    fig = Figure(figsize=(4, 3), dpi=100, **kw)
    ax = fig.add_subplot()
    ax.plot([0, 1, 2], [1, 0, 1], label="line")
    ax.set_title("A title")
    ax.set_xlabel("time (s)")
    return fig


@pytest.mark.parametrize("kw, size", [
    ({}, (400, 300)),
    ({"dpi": 50}, (200, 150)),
    ({"dpi": 144}, (576, 432)),
    ({"dpi": "figure"}, (400, 300)),
])
def test_dpi_sets_the_raster_size(kw, size):
    im = Image.open(io.BytesIO(save(simple_figure(), OURS, **kw)))
    assert im.size == size


@pytest.mark.parametrize("figure_dpi", [80, 120])
def test_figure_dpi_is_honoured_as_by_agg(figure_dpi):
    sizes = []
    for backend in ("agg", OURS):
        fig = Figure(figsize=(4, 3), dpi=figure_dpi)
        fig.add_subplot().plot([0, 1])
        with mpl.rc_context({"savefig.dpi": "figure"}):
            sizes.append(Image.open(io.BytesIO(save(fig, backend))).size)
    assert sizes[0] == sizes[1] == (4 * figure_dpi, 3 * figure_dpi)


def test_figure_keeps_its_dpi(tmp_path):
    from quillmar_mpl import FigureCanvas

    fig = simple_figure()
    FigureCanvas(fig)
    fig.canvas.draw()
    fig.draw_without_rendering()
    for kw in ({}, {"bbox_inches": "tight", "dpi": 150}):
        for fmt in ("png", "svg", "pdf"):
            fig.savefig(tmp_path / f"f.{fmt}", **kw)
            assert fig.dpi == 100
    # and it still saves at its own dpi afterwards
    assert Image.open(io.BytesIO(save(fig, OURS, dpi="figure"))).size == (400, 300)


@pytest.mark.parametrize("transparent, corner_alpha", [(False, 255), (True, 0)])
def test_transparent(transparent, corner_alpha):
    px = pixels(save(simple_figure(), OURS, transparent=transparent))
    assert px[0, 0, 3] == corner_alpha
    if not transparent:
        assert tuple(px[0, 0, :3]) == (255, 255, 255)


def test_bbox_inches_tight_matches_agg():
    agg = Image.open(io.BytesIO(save(simple_figure(), "agg", bbox_inches="tight")))
    ours = Image.open(io.BytesIO(save(simple_figure(), OURS, bbox_inches="tight")))
    assert agg.size != (400, 300)
    # text extents differ a little (estimated against measured glyph ink)
    assert abs(ours.size[0] - agg.size[0]) <= 4 and abs(ours.size[1] - agg.size[1]) <= 4


def test_bbox_inches_tight_in_pdf_keeps_everything_on_the_page():
    pikepdf = pytest.importorskip("pikepdf")
    doc = save(simple_figure(), OURS, "pdf", bbox_inches="tight")
    with pikepdf.open(io.BytesIO(doc)) as pdf:
        box = [float(v) for v in pdf.pages[0].MediaBox]
    agg = Image.open(io.BytesIO(save(simple_figure(), "agg", bbox_inches="tight", dpi=72)))
    assert abs(box[2] - agg.size[0]) <= 4 and abs(box[3] - agg.size[1]) <= 4


def test_pdf_title_and_text():
    pikepdf = pytest.importorskip("pikepdf")
    doc = save(simple_figure(), OURS, "pdf", metadata={"Title": "Quarterly numbers"})
    assert doc.startswith(b"%PDF")
    with pikepdf.open(io.BytesIO(doc)) as pdf:
        assert str(pdf.docinfo.get("/Title")) == "Quarterly numbers"
    tool = shutil.which("pdftotext")
    if tool:
        r = subprocess.run([tool, "-", "-"], input=doc, capture_output=True, timeout=60)
        assert "A title" in r.stdout.decode()


def test_log_tick_labels_use_known_math():
    fig = FIGURES["log_axes"](np.random.default_rng(0))
    root = ET.fromstring(save(fig, OURS, "svg"))
    texts = "".join("".join(t.itertext()) for t in root.iter("{http://www.w3.org/2000/svg}text"))
    assert "10" in texts and "math" not in texts


def test_svg_is_a_document_with_real_text(tmp_path):
    target = tmp_path / "fig.svg"
    simple_figure().savefig(target, backend=OURS)
    root = ET.parse(target).getroot()
    assert root.tag.endswith("svg")
    texts = "".join("".join(t.itertext()) for t in root.iter("{http://www.w3.org/2000/svg}text"))
    assert "A title" in texts


def test_svg_embeds_only_the_glyphs_it_draws():
    import base64
    import re

    from fontTools.ttLib import TTFont

    svg = save(simple_figure(), OURS, "svg").decode()
    fonts = [TTFont(io.BytesIO(base64.b64decode(b))) for b in re.findall(r"base64,([A-Za-z0-9+/=]+)", svg)]
    assert fonts
    drawn = set(map(ord, "A title time (s)"))
    covered = set().union(*(f.getBestCmap().keys() for f in fonts))
    assert drawn - {ord(" ")} <= covered
    # whole faces hold thousands of glyphs (DejaVu Sans 6,253, Liberation Sans 2,600); a cut one keeps
    # what the text draws and what the cut keeps beside it
    assert all(f["maxp"].numGlyphs < 500 for f in fonts)


@pytest.mark.parametrize("fmt, magic", [("png", b"\x89PNG"), ("pdf", b"%PDF"), ("svg", b"<?xml")])
def test_savefig_to_path_and_text_handle(tmp_path, fmt, magic):
    target = tmp_path / f"fig.{fmt}"
    simple_figure().savefig(str(target), backend=OURS)
    assert target.read_bytes().startswith(magic)
    if fmt == "svg":
        s = io.StringIO()
        simple_figure().savefig(s, format="svg", backend=OURS)
        assert s.getvalue().startswith("<?xml")


def test_selected_with_matplotlib_use(tmp_path):
    script = (
        "import matplotlib\n"
        "matplotlib.use('module://quillmar_mpl')\n"
        "import matplotlib.pyplot as plt\n"
        "plt.plot([1, 2, 3])\n"
        "plt.savefig(r'%s')\n"
        "print(type(plt.gcf().canvas).__name__)\n" % (tmp_path / "out.png")
    )
    env = {"PYTHONPATH": ":".join([str(ROOT / "python"), str(Path(qm.__file__).parent)]), "MPLBACKEND": ""}
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                       env={**__import__("os").environ, **env})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "FigureCanvasQuillmar"
    assert Image.open(tmp_path / "out.png").size == (640, 480)


# ---------------------------------------------------------------- what the renderer builds


def drawn_scene(fig):
    w, h = fig.get_size_inches()
    fig.dpi = 72
    r = RendererQuillmar(w * 72, h * 72, 72)
    fig.draw(r)
    return ET.fromstring(r.finish().to_svg())


SVG = "{http://www.w3.org/2000/svg}"


@pytest.mark.parametrize("colors", ["tab:red", "per-point"])
@pytest.mark.parametrize("marker", ["o", "s", "+", "x"])
def test_scatter_is_one_marker_node(colors, marker):
    fig = Figure(figsize=(3, 3))
    ax = fig.add_subplot()
    n = 500
    x, y = np.random.default_rng(1).random((2, n))
    ax.scatter(x, y, c=x if colors == "per-point" else colors, s=10, marker=marker)
    ax.set_axis_off()
    root = drawn_scene(fig)
    uses = list(root.iter(SVG + "use"))
    assert len(uses) == n
    assert len({u.attrib["{http://www.w3.org/1999/xlink}href"] for u in uses}) == 1
    fills = {u.attrib.get("fill") for u in uses}
    if colors == "tab:red":
        assert len(fills) <= 1
    else:
        assert len(fills) > 100


@pytest.mark.parametrize("values, n, alpha, expected", [
    # half up, clipped at both ends (a cast of a negative would wrap around)
    ([-0.1, 0.0, 0.49 / 255, 0.5 / 255], None, None, [0, 0, 0, 1]),
    ([0.2, 0.4, 1.0, 1.7], None, None, [51, 102, 255, 255]),
    # cycled to one row per point, alpha forced on every row
    ([0.1, 0.2, 0.3, 0.4], 3, 0.5, [26, 51, 77, 128] * 3),
])
def test_per_point_colours_become_bytes(values, n, alpha, expected):
    from quillmar_mpl._backend import _colors_u8

    out = _colors_u8(np.array([values]), n, alpha)
    assert out.dtype == np.uint8 and out.ravel().tolist() == expected


def test_line_markers_are_one_marker_node():
    fig = Figure(figsize=(3, 3))
    ax = fig.add_subplot()
    ax.plot(np.arange(50), np.arange(50), "D", markerfacecolor="none", markeredgecolor="k")
    ax.set_axis_off()
    uses = list(drawn_scene(fig).iter(SVG + "use"))
    assert len(uses) == 50


@pytest.mark.parametrize("x, images", [(np.linspace(0, 1, 301), 1), (np.linspace(0, 1, 301) ** 2, 0)])
def test_even_mesh_is_one_image(x, images):
    fig = Figure(figsize=(3, 3))
    ax = fig.add_subplot()
    ax.pcolormesh(x, np.linspace(0, 1, 201), np.random.default_rng(2).random((200, 300)))
    ax.set_axis_off()
    root = drawn_scene(fig)
    assert len(list(root.iter(SVG + "image"))) == images
    if not images:  # an uneven mesh: every cell filled, cells of one colour in one path
        filled = [p for p in root.iter(SVG + "path") if p.attrib.get("fill", "none") != "none"]
        assert sum(p.attrib["d"].count("M") for p in filled) >= 300 * 200
        assert len(filled) <= 256


def hatched_bar(hatch, backend=OURS, size=(2, 2), edge="black"):
    """The pixels (RGB) of one bar filling the whole figure."""
    fig = Figure(figsize=size, dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.bar([0], [1], width=1, hatch=hatch, color="white", edgecolor=edge)
    ax.set_xlim(-0.5, 0.5)
    ax.set_ylim(0, 1)
    ax.set_axis_off()
    return pixels(save(fig, backend))[..., :3]


def test_hatch_is_drawn_inside_the_patch():
    inside = (slice(30, 170), slice(30, 170))
    plain, hatched = hatched_bar(None), hatched_bar("x")
    assert plain[inside].min() > 250
    assert hatched[inside].mean() < 240


@pytest.mark.parametrize("hatch", ["/", "\\\\", "-", "+", "x", "o", "O", ".", "*", "//oo", "x*"])
def test_hatch_matches_agg(hatch):
    # 1.7 in high: tiles laid from the bottom instead of the top would be out
    # of phase with Agg's; dots and stars are filled shapes in Agg
    ours, agg = (hatched_bar(hatch, backend, size=(2.3, 1.7), edge="C0") for backend in (OURS, "agg"))
    assert np.abs(ours - agg).mean() < 8.0


def test_gouraud_triangles_are_shaded():
    fig = Figure(figsize=(2, 2), dpi=100)
    ax = fig.add_axes((0, 0, 1, 1))
    ax.tripcolor([0, 1, 0], [0, 0, 1], [0.0, 1.0, 0.5], shading="gouraud", cmap="viridis")
    ax.set_axis_off()
    px = pixels(save(fig, OURS))
    # shading varies across the triangle: many distinct colours, not one flat fill
    tri = px[120:190, 10:80, :3].reshape(-1, 3)
    assert len({tuple(c) for c in tri.astype(int)}) > 20


@pytest.mark.parametrize("text, ismath", [("Hello", False), (r"$x^2 + \alpha$", True)])
@pytest.mark.parametrize("weight, style, selector", [
    ("normal", "normal", "body"), ("bold", "normal", "body-bold"), ("normal", "italic", "body-italic"),
    (700, "oblique", "body-bolditalic"),
])
def test_text_extents_come_from_the_core(text, ismath, weight, style, selector):
    prop = FontProperties(size=13, weight=weight, style=style)
    r = RendererQuillmar(100, 100)
    w, h, d = r.get_text_width_height_descent(text, prop, ismath)
    s = qm.Scene(1, 1)
    if ismath:
        mw, asc, depth = s.measure_math(text, 13.0, selector)
        assert (w, h, d) == (mw, asc + depth, depth)
    else:
        asc, desc, _ = s.font_vmetrics(13.0, selector)
        assert (w, d) == (s.measure_text(text, 13.0, selector), desc)
        # the height reaches the ascenders' ink, short of the line ascent
        assert desc + 0.7 * asc < h < desc + asc


class NoLineMetrics(RendererQuillmar):
    """The renderer without its line-metrics answer: matplotlib then reads the font tables itself."""

    def _get_font_height_metrics(self, prop):
        return None, None, None


@pytest.mark.parametrize("dpi", [72, 100, 150])
@pytest.mark.parametrize("props, sans", [
    ({"size": 10}, None),
    ({"size": 13.5, "weight": "bold", "style": "italic"}, None),
    ({"size": 9, "family": "serif"}, None),
    ({"size": 11}, ["Liberation Sans", "DejaVu Sans"]),
])
def test_text_layout_as_with_matplotlibs_own_line_metrics(dpi, props, sans):
    # the renderer answers matplotlib's question for a font's ascent, descent
    # and line gap from a cache; the text boxes must come out as if matplotlib
    # had read the tables itself, also after the font settings change
    def box(cls):
        fig = Figure(figsize=(3, 2), dpi=dpi)
        t = fig.text(0.1, 0.5, "two\nlines $x^2$ gy", fontproperties=FontProperties(**props))
        return t.get_window_extent(cls(216, 144, dpi)).bounds

    before = box(RendererQuillmar)
    with mpl.rc_context({"font.sans-serif": sans} if sans else {}):
        boxes = [box(RendererQuillmar), box(NoLineMetrics), box(RendererQuillmar)]
    assert boxes[0] == boxes[1] == boxes[2]
    assert (before == boxes[0]) == (sans is None)


def test_line_metrics_follow_a_font_properties_object_changed_in_place():
    # the cache keys on the properties' state, not on the (mutable) object
    r = RendererQuillmar(100, 100, 100)
    prop = FontProperties(size=10)
    first = r._get_font_height_metrics(prop)
    for change, fresh in ((lambda p: p.set_size(20), {"size": 20}),
                          (lambda p: p.set_family("Liberation Serif"), {"size": 20, "family": "Liberation Serif"})):
        change(prop)
        got = r._get_font_height_metrics(prop)
        assert got == r._get_font_height_metrics(FontProperties(**fresh))
        assert got != first
        first = got


def test_text_measures_follow_the_core_font_settings():
    before = qm.get_sans_serif()
    prop = FontProperties(size=12)
    widths = []
    try:
        for families in (["DejaVu Sans"], ["Liberation Sans"], ["DejaVu Sans"]):
            qm.set_sans_serif(families)
            w, _h, _d = RendererQuillmar(100, 100).get_text_width_height_descent("Measured text", prop, False)
            assert w == qm.Scene(1, 1).measure_text("Measured text", 12.0, "body")
            widths.append(w)
    finally:
        qm.set_sans_serif(before)
    # the faces differ, so a stale measurement would show
    assert widths[0] != widths[1] and widths[0] == widths[2]


def test_text_measure_cache_stays_bounded():
    from quillmar_mpl import _backend

    r = RendererQuillmar(100, 100)
    prop = FontProperties(size=7)
    for k in range(_backend._METRICS_MAX + 50):
        r.get_text_width_height_descent(f"label {k}", prop, False)
    r.get_text_width_height_descent("long " * 1000, prop, False)
    assert 0 < len(_backend._TEXT_METRICS) <= _backend._METRICS_MAX
    assert not any(len(key[1]) > 1000 for key in _backend._TEXT_METRICS)


@pytest.mark.parametrize("rotation", [90, 30, 270])
def test_rotated_text_lands_where_agg_puts_it(rotation):
    boxes = []
    for backend in ("agg", OURS):
        fig = Figure(figsize=(2, 2), dpi=100)
        fig.text(0.5, 0.5, "WWWWWW", rotation=rotation, fontsize=14)
        ink = np.argwhere(pixels(save(fig, backend))[..., :3].mean(axis=2) < 128)
        boxes.append(np.array([ink[:, 0].min(), ink[:, 0].max(), ink[:, 1].min(), ink[:, 1].max()]))
    assert np.abs(boxes[0] - boxes[1]).max() <= 8, boxes


def dash_mask(pattern, start, length, step=0.25):
    """On/off at each sample along a dashed line whose pattern begins `start` in."""
    period = sum(pattern)
    edges = np.cumsum(pattern)
    pos = (np.arange(0, length, step) + start) % period
    return np.searchsorted(edges, pos, side="right") % 2 == 0


@pytest.mark.parametrize("pattern, offset", [
    ([5.0, 2.0], 1.0), ([5.0, 2.0], 6.0), ([5.0, 2.0], 7.0), ([5.0, 2.0], 30.5),
    ([3.0, 1.0, 1.0, 1.0], 3.5), ([3.0, 1.0, 1.0, 1.0], 0.0), ([4.0], 1.0),
])
def test_dash_offset_shifts_the_pattern(pattern, offset):
    from quillmar_mpl._backend import _rotate_dashes

    shifted = _rotate_dashes(list(pattern), offset)
    assert len(shifted) % 2 == 0 and min(shifted) >= 0
    full = pattern * 2 if len(pattern) % 2 else pattern
    assert np.isclose(sum(shifted), sum(full))
    np.testing.assert_array_equal(dash_mask(shifted, 0.0, 60.0)[1:-1], dash_mask(full, offset, 60.0)[1:-1])


def test_clip_groups_are_shared_only_where_nothing_is_cut():
    from matplotlib.path import Path as MPath
    from matplotlib.transforms import Bbox, IdentityTransform

    r = RendererQuillmar(100, 100, 72)
    clip = Bbox.from_bounds(10, 10, 50, 50)

    def line(clipped, x0, x1, y):
        gc = r.new_gc()
        gc.set_linewidth(2)
        gc.set_capstyle("butt")
        gc.set_foreground((1, 0, 0, 1), isRGBA=True)
        gc.set_clip_rectangle(clip if clipped else None)
        r.draw_path(gc, MPath([(x0, y), (x1, y)]), IdentityTransform())

    # inside the clip rectangle, alternately clipped and not: one group serves
    for k in range(6):
        line(k % 2 == 0, 20, 40, 20 + 5 * k)
    # reaching out of it: this one must be cut, the unclipped one must not
    line(True, 0, 100, 30)
    line(False, 0, 100, 80)
    s = r.finish()
    assert s.to_svg().count("<g") <= 3
    px = np.asarray(Image.open(io.BytesIO(s.to_png(dpi=72))).convert("RGB")).astype(int)
    red = (px[..., 0] > 200) & (px[..., 1] < 80)
    row_cut, row_free = 100 - 30, 100 - 80  # y up in display units
    assert not red[row_cut, :8].any() and red[row_cut, 15:55].all() and not red[row_cut, 62:].any()
    assert red[row_free, 2:98].all()


class ClipGroupsOnly(RendererQuillmar):
    """The renderer cutting every clipped line by a clip group."""

    def _trim_to_clip(self, gc, seg, codes, width):
        return None


@pytest.mark.parametrize("points, dashed, trimmed", [
    ([(30, 0), (30, 100)], False, True),     # a grid line across the clip
    ([(90, 30.3), (5, 30.3)], False, True),  # drawn right to left
    ([(30, 20), (30, 60.5)], False, True),   # only its square cap reaches out
    ([(30, 20), (30, 40)], False, True),     # inside: both caps kept
    ([(40, 30), (20, 30)], False, True),
    ([(30, 70), (30, 90)], False, True),     # wholly beyond an end: nothing shows
    ([(10.0, 0), (10.0, 100)], False, False),  # cut along its length as well (snapped to 10.5)
    ([(0, 0), (100, 100)], False, False),    # slanted
    ([(30, 0), (30, 100)], True, False),     # dashes restart at the trimmed end
])
def test_square_capped_lines_are_trimmed_to_the_clip_as_it_would_cut_them(points, dashed, trimmed):
    from matplotlib.path import Path as MPath
    from matplotlib.transforms import Bbox, IdentityTransform

    scenes = []
    for cls in (RendererQuillmar, ClipGroupsOnly):
        r = cls(100, 100, 72)
        gc = r.new_gc()
        gc.set_linewidth(3)
        gc.set_capstyle("projecting")
        gc.set_foreground((0, 0, 0.8, 1), isRGBA=True)
        gc.set_clip_rectangle(Bbox.from_bounds(10, 10, 50, 50))
        if dashed:
            gc.set_dashes(0, [6, 3])
        r.draw_path(gc, MPath(points), IdentityTransform())
        scenes.append(r.finish())
    ours, cut = (pixels(sc.to_png(dpi=144)) for sc in scenes)
    assert np.abs(ours - cut).max() <= 1
    assert ("<g" in scenes[0].to_svg()) != trimmed
    blank = pixels(qm.Scene(100, 100).to_png(dpi=144))
    assert (np.abs(ours - blank).max() == 0) == (points[0] == (30, 70))


def long_line_figure(kind):
    rng = np.random.default_rng(1)
    fig = Figure(figsize=(6.4, 4.8), dpi=100)
    ax = fig.add_subplot()
    y = np.cumsum(rng.normal(size=50000))
    if kind == "gap":
        y[20000:21000] = np.nan
    if kind == "log":
        y = np.exp(y / 50)
        ax.set_yscale("log")
    ax.plot(y, lw=0.8, ls="--" if kind == "dashed" else "-")
    return fig


@pytest.mark.parametrize("kind", ["plain", "gap", "dashed", "log"])
def test_long_data_lines_skip_the_cleanup_and_look_the_same(monkeypatch, kind):
    from quillmar_mpl import _backend

    taken = []
    general = _backend.RendererQuillmar._long_polyline

    def spy(self, *args):
        taken.append(general(self, *args))
        return taken[-1]

    monkeypatch.setattr(_backend.RendererQuillmar, "_long_polyline", spy)
    fast = pixels(save(long_line_figure(kind), OURS))
    assert True in taken
    monkeypatch.setattr(_backend, "_LONG_POLYLINE", 10**12)  # everything through matplotlib's cleanup
    cleaned = pixels(save(long_line_figure(kind), OURS))
    assert np.abs(fast - cleaned).mean() < 0.5
    agg = pixels(save(long_line_figure(kind), "agg"))
    assert np.abs(fast - agg).mean() < 2 * np.abs(cleaned - agg).mean() + 0.5


def ink_box(px):
    ink = np.argwhere(px[..., :3].mean(axis=2) < 160)
    return np.array([ink[:, 0].min(), ink[:, 0].max(), ink[:, 1].min(), ink[:, 1].max()])


def looks_alike(a, b):
    """Whether two renderings of one line of text have about the same ink
    width and amount (glyph placement differs with hinting, so not pixels)."""
    wa, wb = np.diff(ink_box(a)[2:])[0], np.diff(ink_box(b)[2:])[0]
    ia, ib = (255 - a[..., :3]).mean(), (255 - b[..., :3]).mean()
    return abs(wa - wb) <= 0.05 * wb and abs(ia - ib) <= 0.15 * ib


@pytest.mark.parametrize("props", [
    {"family": "serif"}, {"family": "monospace"}, {"weight": "light"}, {"stretch": "condensed"},
    {"family": "DejaVu Serif", "weight": "bold", "style": "italic"},
])
def test_text_in_another_family_than_the_body_is_set_in_it(props):
    # the core sets text in its body family only: a serif, monospace, light or
    # condensed face must still reach the page (as outlines of the face)
    def render(backend, **kw):
        fig = Figure(figsize=(2.5, 0.6), dpi=100)
        fig.text(0.02, 0.3, "IIIIIII mmmm", fontsize=16, **kw)
        return pixels(save(fig, backend))

    agg = render("agg", **props)
    assert looks_alike(render(OURS, **props), agg)
    # the body face is told apart by the measure
    assert not looks_alike(render(OURS), agg)


@pytest.mark.parametrize("family", ["serif", "monospace"])
def test_default_font_family_becomes_the_body_font(family):
    # rcParams["font.family"] sets every label's face: the core's body follows
    # it, so the text stays real text
    def build():
        fig = Figure(figsize=(2.5, 0.6), dpi=100)
        fig.text(0.02, 0.3, "IIIIIII mmmm", fontsize=16)
        return fig

    with mpl.rc_context({"font.family": family}):
        ours, agg = pixels(save(build(), OURS)), pixels(save(build(), "agg"))
        svg = save(build(), OURS, "svg")
    root = ET.fromstring(svg)
    assert "IIIIIII mmmm" in "".join("".join(t.itertext()) for t in root.iter(SVG + "text"))
    assert looks_alike(ours, agg)


@pytest.mark.parametrize("expr", [r"$\underline{y}+x$", r"$\boldsymbol{\alpha}x$", r"$\overset{a}{b}=c$",
                                  r"$\genfrac{(}{)}{0}{}{n}{k}$", r"$\substack{a\\b}$"])
def test_math_commands_the_core_lacks_are_set_by_matplotlib(expr):
    # the core's math spells an unknown command out as letters; matplotlib
    # knows these, so its own math layout draws them (as outlines)
    def render(backend):
        fig = Figure(figsize=(2.5, 0.8), dpi=100)
        fig.text(0.05, 0.35, expr, fontsize=16)
        return pixels(save(fig, backend))

    assert looks_alike(render(OURS), render("agg"))


@pytest.mark.parametrize("dpi", [100, 200])
def test_sketched_lines_wiggle_in_pixels_as_with_agg(dpi):
    # a sketch's amplitude and wavelength are pixels: at 200 dpi a line wiggles
    # twice as often over the page as at 100, and as far from its course
    def wiggle(backend):
        fig = Figure(figsize=(4, 1), dpi=dpi)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        line, = ax.plot([0, 1], [0.5, 0.5], lw=1, color="k")
        line.set_sketch_params(4, 16, 1)
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        ink = 255 - pixels(save(fig, backend))[..., :3].mean(axis=2)
        cols = ink.sum(axis=0) > 0
        centre = (ink * np.arange(ink.shape[0])[:, None]).sum(axis=0)[cols] / ink.sum(axis=0)[cols]
        side = np.sign(centre - centre.mean())
        rows = np.nonzero(ink.sum(axis=1) > 0)[0]
        return np.count_nonzero(side[1:] != side[:-1]), rows.max() - rows.min()

    (turns, height), (agg_turns, agg_height) = wiggle(OURS), wiggle("agg")
    assert abs(turns - agg_turns) <= 0.1 * agg_turns, (turns, agg_turns)
    assert abs(height - agg_height) <= 2, (height, agg_height)


@pytest.mark.parametrize("hatch", ["/", "x", "xxx", "o", "O", ".", "*"])
def test_hatch_is_painted_once_over_like_a_tile(hatch):
    # Agg paints the hatch cell as a tile: the diagonals reaching into the next
    # cell and the shapes on its borders show once, so the hatch is as dark as
    # Agg's and no darker along the cell borders (one inch apart)
    def ink(backend):
        fig = Figure(figsize=(2.3, 1.7), dpi=100)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.bar([0], [1], width=1, hatch=hatch, color="white", edgecolor="C0")
        ax.set_xlim(-0.5, 0.5)
        ax.set_ylim(0, 1)
        ax.set_axis_off()
        ink = (255 - pixels(save(fig, backend))[..., :3]).mean(axis=2)[5:-5, 5:-5]
        border = ink[92:99].mean() + ink[:, 92:99].mean()
        middle = ink[42:49].mean() + ink[:, 42:49].mean()
        return ink.mean(), border / middle

    (total, ratio), (agg_total, agg_ratio) = ink(OURS), ink("agg")
    assert abs(total / agg_total - 1) < 0.04, (total, agg_total)
    assert abs(ratio - agg_ratio) < 0.03, (ratio, agg_ratio)


@pytest.mark.parametrize("kind", ["hline", "vline", "bar", "square_markers", "grid"])
def test_straight_edges_are_snapped_to_pixels_as_by_agg(kind):
    # Agg snaps horizontal and vertical strokes and edges (and marker centres)
    # to whole pixels: a 1 pt line is one sharp row, not two grey ones
    def draw(backend):
        fig = Figure(figsize=(1.3, 1.1), dpi=100)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        if kind == "hline":
            ax.axhline(0.437, lw=1, color="k")
        elif kind == "vline":
            ax.axvline(0.613, lw=2, color="k")
        elif kind == "bar":
            ax.bar([0.5], [0.553], width=0.347, color="C0", edgecolor="k", lw=1)
        elif kind == "square_markers":
            ax.plot([0.3, 0.71], [0.42, 0.57], "s", ms=9, mfc="C1", mec="k", ls="")
        else:
            ax.set_xticks([0.21, 0.5, 0.77])
            ax.set_yticks([0.33, 0.61])
            ax.grid(True, color="k", lw=0.8)
            ax.tick_params(length=0, labelsize=0)
            ax.set_axis_on()
        return pixels(save(fig, backend))[..., :3]

    assert np.abs(draw(OURS) - draw("agg")).max() <= 40


@pytest.mark.parametrize("kind", ["pcolormesh", "tripcolor"])
def test_gouraud_shading_matches_agg(kind):
    # shaded into the pixels it covers, as Agg shades it, not cut into flat
    # pieces (which banded the colours and took a minute for a 100 x 80 mesh)
    def draw(backend):
        rng = np.random.default_rng(3)
        fig = Figure(figsize=(2, 2), dpi=100)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        if kind == "pcolormesh":
            ax.pcolormesh(np.arange(6), np.arange(5), rng.random((5, 6)), shading="gouraud", cmap="viridis")
        else:
            x, y = rng.random((2, 40))
            ax.tripcolor(x, y, np.sin(6 * x) * y, shading="gouraud", cmap="plasma")
        return pixels(save(fig, backend))[..., :3]

    diff = np.abs(draw(OURS) - draw("agg"))
    # Agg widens each triangle by half a pixel: the outline differs by that
    assert diff.mean() < 2.5 and np.percentile(diff, 90) <= 4, (diff.mean(), np.percentile(diff, 90))


def scatter_with_sizes(marker, edge, alpha):
    rng = np.random.default_rng(4)
    fig = Figure(figsize=(3, 3), dpi=100)
    ax = fig.add_subplot()
    x, y = rng.random((2, 300))
    x[7] = np.nan
    ax.scatter(x, y, s=rng.random(300) * 200, c=x, marker=marker, edgecolors=edge, linewidths=rng.random(300) * 2,
               alpha=alpha, cmap="viridis")
    return fig


@pytest.mark.parametrize("marker, edge, alpha", [
    ("o", "face", None), ("o", "k", 0.5), ("^", "none", None), ("*", "r", 0.7), ("D", "k", None), ("s", "k", None),
])
def test_scatter_with_sizes_draws_as_the_member_loop_does(monkeypatch, marker, edge, alpha):
    # one shape in many sizes is placed in one pass and handed over in one
    # call, not member by member through matplotlib's loop (six times slower
    # than Agg for 1e5 points); it must draw what that loop draws, squares
    # snapped to pixels as Agg snaps them
    from quillmar_mpl import _batch

    taken = []
    emit = _batch._emit
    monkeypatch.setattr(_batch, "_emit", lambda *a, **k: (taken.append(1), emit(*a, **k))[1])
    fast = pixels(save(scatter_with_sizes(marker, edge, alpha), OURS))
    assert taken
    monkeypatch.setattr(_batch, "MIN_PATHS", 10 ** 9)
    loop = pixels(save(scatter_with_sizes(marker, edge, alpha), OURS))
    assert np.abs(fast - loop).max() <= 2
    agg = pixels(save(scatter_with_sizes(marker, edge, alpha), "agg"))
    assert np.abs(fast - agg).mean() < 1.5


def uneven_mesh(alpha):
    rng = np.random.default_rng(5)
    fig = Figure(figsize=(3, 3), dpi=100)
    ax = fig.add_subplot()
    c = np.ma.masked_less(rng.random((30, 40)), 0.1)
    ax.pcolormesh(np.linspace(0, 1, 41) ** 2, np.linspace(0, 1, 31), c, alpha=alpha, cmap="magma")
    return fig


@pytest.mark.parametrize("alpha", [None, 0.6])
def test_uneven_mesh_by_colour_draws_every_cell_as_the_cell_loop_does(monkeypatch, alpha):
    # one path per colour instead of one node per cell (a 300 x 200 mesh took
    # 1.2 s, Agg 0.08 s); masked cells stay empty
    from quillmar_mpl import _backend

    grouped = pixels(save(uneven_mesh(alpha), OURS))
    monkeypatch.setattr(_backend.RendererQuillmar, "_mesh_by_colour", lambda self, *a: False)
    loop = pixels(save(uneven_mesh(alpha), OURS))
    # cells of one colour side by side in one path leave no seam between them
    assert np.abs(grouped - loop).mean() < 0.5
    assert np.abs(grouped - pixels(save(uneven_mesh(alpha), "agg"))).mean() < 2.0


def test_png_metadata_is_kept_as_text():
    # as with Agg: savefig(metadata=...) lands in the PNG's text chunks
    meta = {"Title": "Quarterly numbers", "Author": "Zoë Ünal", "Description": None}
    ours = Image.open(io.BytesIO(save(simple_figure(), OURS, metadata=meta)))
    ours.load()
    assert ours.text.get("Title") == "Quarterly numbers" and ours.text.get("Author") == "Zoë Ünal"
    assert "Description" not in ours.text
    agg = Image.open(io.BytesIO(save(simple_figure(), "agg", metadata=meta)))
    agg.load()
    assert {k: agg.text[k] for k in ("Title", "Author")} == {k: ours.text[k] for k in ("Title", "Author")}
    # and the image itself is intact
    assert ours.size == (400, 300)


@pytest.mark.parametrize("size, dpi", [((3.617, 2.5), 100), ((4, 3), 77), ((2.3333, 1.7777), 150), ((2.3, 1.7), 100)])
def test_raster_size_is_cut_to_whole_pixels_as_by_agg(size, dpi):
    # Agg truncates a page that is not a whole number of pixels; so does the
    # PNG here, and its lines stay on the pixel grid they were snapped to
    def draw(backend):
        fig = Figure(figsize=size, dpi=dpi)
        ax = fig.add_axes((0.1, 0.1, 0.8, 0.8))
        ax.plot([0, 1], [0, 1])
        ax.set_xticks([])
        ax.set_yticks([])
        return pixels(save(fig, backend))[..., :3]

    ours, agg = draw(OURS), draw("agg")
    assert ours.shape == agg.shape
    assert np.abs(ours - agg).mean() < 1.0


@pytest.mark.parametrize("dashes, cap", [
    ((3, (1, 10)), "projecting"), ((5, (2, 6)), "round"), ((7, (2, 3, 1, 3)), "projecting"), ((0, (4, 4)), "round"),
    ((5, (2, 6)), "butt"),
])
def test_dashes_starting_in_a_gap_draw_no_extra_dots(dashes, cap):
    # an offset landing in a gap must not become an empty dash that round or
    # square caps turn into a dot once per period
    def runs(backend):
        fig = Figure(figsize=(4, 0.5), dpi=100)
        ax = fig.add_axes((0, 0, 1, 1))
        ax.set_axis_off()
        ax.plot([0.05, 0.95], [0.5, 0.5], ls=dashes, lw=4, dash_capstyle=cap, color="k")
        ax.set_xlim(0, 1)
        ax.set_ylim(0, 1)
        row = pixels(save(fig, backend))[25, :, 0]
        ink = np.flatnonzero(row < 128)
        return [(r[0], r[-1]) for r in np.split(ink, np.flatnonzero(np.diff(ink) > 1) + 1) if len(r)]

    ours, agg = runs(OURS), runs("agg")
    assert len(ours) == len(agg), (ours, agg)
    assert np.abs(np.array(ours) - np.array(agg)).max() <= 1


@pytest.mark.parametrize("rc", [{"mathtext.fontset": "cm"}, {"mathtext.fontset": "stix"},
                                {"mathtext.fontset": "dejavuserif"}, {"font.family": "serif"}])
def test_math_follows_matplotlibs_math_fonts(rc):
    # matplotlib sets math in its math font set (Computer Modern, STIX...);
    # where that is not the core's, matplotlib's own math layout draws it
    def render(backend):
        fig = Figure(figsize=(2.5, 0.8), dpi=100)
        fig.text(0.05, 0.35, r"$fxyz \alpha + \beta_i$", fontsize=16)
        return pixels(save(fig, backend))

    with mpl.rc_context(rc):
        ours, agg = render(OURS), render("agg")
    assert looks_alike(ours, agg)
    assert np.abs(ours - agg).mean() < 3.0


def test_an_empty_dash_of_the_pattern_itself_is_kept():
    # only the empty dash that shifting the pattern made is cut away; one the
    # pattern asks for stays (round caps make it a dot, as in SVG and PDF)
    from quillmar_mpl._backend import _rotate_dashes, _starts_in_gap

    own = {"dash": [0.0, 6.0], "cap": "round"}
    assert not _starts_in_gap(own)
    assert _starts_in_gap({"dash": _rotate_dashes([2.0, 6.0], 5.0), "cap": "round"})
    assert not _starts_in_gap({"dash": _rotate_dashes([2.0, 6.0], 1.0), "cap": "round"})


def test_svg_metadata_is_kept():
    # as with matplotlib's SVG writer: the title and Dublin Core entries are kept
    meta = {"Title": "Sales & <costs>", "Creator": "Zoë", "Keywords": ["a", "b"], "Date": None}
    root = ET.fromstring(save(simple_figure(), OURS, "svg", metadata=meta))
    assert root.find(SVG + "title").text == "Sales & <costs>"
    dc = "{http://purl.org/dc/elements/1.1/}"
    assert [e.text for e in root.iter(dc + "creator")] == ["Zoë"]
    assert [e.text for e in root.iter(dc + "keywords")] == ["a, b"]
    assert not list(root.iter(dc + "date"))
    # and the drawing is still all there
    assert "A title" in "".join("".join(t.itertext()) for t in root.iter(SVG + "text"))


def test_default_family_the_host_lacks_falls_back_as_in_matplotlib():
    # no cursive face on the host: matplotlib falls back to DejaVu Sans, and so
    # must the core's body (not to a face of its own choosing)
    def build():
        fig = Figure(figsize=(2.5, 0.6), dpi=100)
        fig.text(0.02, 0.3, "IIIIIII mmmm", fontsize=16)
        return fig

    with mpl.rc_context({"font.family": "cursive", "font.cursive": ["No Such Family Anywhere"]}):
        ours, agg = pixels(save(build(), OURS)), pixels(save(build(), "agg"))
    assert looks_alike(ours, agg)
