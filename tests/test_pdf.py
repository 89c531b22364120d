"""PDF export: the file frame, every node kind as content-stream operators, image
sizing, marker reuse, opacity groups, embedded font subsets and text extraction,
the tagged structure and metadata, and a second reader's rendering."""

import functools
import io
import math
import re
import shutil
import subprocess
import tempfile
import threading
import xml.etree.ElementTree as ET
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quillmar_core as qm

pikepdf = pytest.importorskip("pikepdf")

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
NAN = float("nan")
INF = float("inf")

has_text = hasattr(qm.Scene, "add_text")
needs_text = pytest.mark.skipif(not has_text, reason="add_text is not built in")
needs_png = pytest.mark.skipif(not hasattr(qm.Scene, "to_png"), reason="to_png is not built in")


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path


def export(scene, **kw):
    """to_pdf, checked by qpdf and opened with pikepdf."""
    data = scene.to_pdf(**kw)
    assert isinstance(data, bytes)
    assert data.startswith(b"%PDF-1.7\n") and data.endswith(b"%%EOF\n")
    if shutil.which("qpdf"):
        with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
            f.write(data)
            f.flush()
            r = subprocess.run(["qpdf", "--check", f.name], capture_output=True)
        assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    return data


@functools.lru_cache(maxsize=8)
def open_pdf(data):
    # cached: objects read from a document are only valid while it is open
    return pikepdf.open(io.BytesIO(data))


def plain(v):
    if isinstance(v, Decimal):
        return float(v)
    if isinstance(v, pikepdf.Array):
        return [plain(x) for x in v]
    return v


def ops(data, obj=None):
    """(operator, operands) pairs of the page's content stream or of a form."""
    pdf = open_pdf(data)
    target = pdf.pages[0] if obj is None else obj(pdf)
    return [(str(op), [plain(v) for v in operands]) for operands, op in pikepdf.parse_content_stream(target)]


def op_names(data):
    return [o for o, _ in ops(data)]


STATE_OPS = {"rg", "RG", "w", "J", "j", "M", "d", "gs", "BDC", "EMC"}


def drawing_ops(data):
    """Operators after the initial y-flip, without paint settings and marking."""
    names = op_names(data)
    assert names[0] == "cm"
    return [n for n in names[1:] if n not in STATE_OPS]


def xobjects(data, subtype):
    pdf = open_pdf(data)
    return [o for o in pdf.objects if isinstance(o, pikepdf.Stream) and o.get("/Subtype") == subtype]


def path_scene(points=((0, 0), (10, 5.5)), w=100, h=80, **kw):
    s = qm.Scene(w, h)
    s.add_path(list(points), **kw)
    return s


# ---------------------------------------------------------------- document frame


@pytest.mark.parametrize("w, h", [(400, 300), (0.5, 2), (612, 792.25)])
def test_page_size_and_blank_page(w, h):
    data = export(qm.Scene(w, h))
    pdf = open_pdf(data)
    assert len(pdf.pages) == 1
    assert [float(v) for v in pdf.pages[0].MediaBox] == [0, 0, w, h]
    # a blank page: only the flip to a top-left origin with y down
    assert ops(data) == [("cm", [1, 0, 0, -1, 0, h])]


@pytest.mark.parametrize(
    "w, h, text",
    [
        (0, 300, "0 x 300"),
        (400, -1, "400 x -1"),
        (0.5, 0, "0.5 x 0"),
        (NAN, 10, "NaN x 10"),
        (10, INF, "10 x inf"),
        (-INF, 10, "-inf x 10"),
        (1e39, 10, "1" + "0" * 39 + " x 10"),  # beyond single precision
        (1e-50, 10, "0." + "0" * 49 + "1 x 10"),  # rounds to zero in single precision
    ],
)
def test_bad_page_size(w, h, text):
    with pytest.raises(ValueError, match=re.escape(f"figure size must be positive, got {text} pt") + "$"):
        qm.Scene(w, h).to_pdf()


def test_output_is_deterministic_and_scene_is_reusable():
    s = path_scene(stroke_color=RED, fill_color=(0, 255, 0, 100))
    s.add_markers_xform([1, 2], [3, 4], 1, 0, 1, 0, "o", 4, BLUE)
    if has_text:
        s.add_text(5, 50, "same bytes", 12)
    a = export(s, tagged=True, title="t")
    assert export(s, tagged=True, title="t") == a
    assert b"CreationDate" not in a and b"ModDate" not in a
    s.add_path([(0, 0), (1, 1)], stroke_color=BLUE)
    assert export(s, tagged=True, title="t") != a


def test_open_groups_are_not_exported():
    s = qm.Scene(10, 10)
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.add_path([(0, 0), (5, 5)], stroke_color=RED)
    assert drawing_ops(export(s)) == []
    s.end_group()
    assert drawing_ops(export(s)) == ["m", "l", "S"]


# ---------------------------------------------------------------- paths


@pytest.mark.parametrize(
    "kw, paint",
    [
        (dict(fill_color=RED), "f"),
        (dict(fill_color=RED, fill_rule="evenodd"), "f*"),
        (dict(stroke_color=RED), "S"),
        (dict(fill_color=RED, stroke_color=BLUE), "B"),
        (dict(fill_color=RED, stroke_color=BLUE, fill_rule="evenodd"), "B*"),
    ],
)
def test_fill_then_stroke_operator(kw, paint):
    names = drawing_ops(export(path_scene([(0, 0), (10, 0), (10, 10)], close=True, **kw)))
    assert names[-5:] == ["m", "l", "l", "h", paint]


def test_path_without_paint_or_drawable_geometry_is_skipped():
    for s in (
        path_scene(),  # neither fill nor stroke
        path_scene([(1, 1)], stroke_color=RED),  # a lone MoveTo
        path_scene([], stroke_color=RED, close=True),
        path_scene([(0, 0), (NAN, 1), (3, 3)], stroke_color=RED),
        path_scene([(0, 0), (1e39, 1)], stroke_color=RED),  # infinite in single precision
    ):
        assert drawing_ops(export(s)) == []


def test_single_point_closed_path_is_drawn():
    # MoveTo + ClosePath: two elements, a valid (degenerate) path
    s = path_scene([(3, 4)], close=True, stroke_color=RED, cap="round")
    assert [(o, v) for o, v in ops(export(s)) if o in "mhS"] == [("m", [3, 4]), ("h", []), ("S", [])]


def test_move_after_move_replaces_the_start_point():
    s = qm.Scene(10, 10)
    s.add_line_xform([0, 1, 2, 3], [0, NAN, 2, 3], 1, 0, 1, 0, RED, simplify=False)
    got = [(o, v) for o, v in ops(export(s)) if o in ("m", "l", "S")]
    assert got == [("m", [2, 2]), ("l", [3, 3]), ("S", [])]


def test_circle_clip_becomes_cubics():
    s = qm.Scene(20, 20)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(10, 10, 5))
    s.add_path([(0, 0), (20, 20)], stroke_color=RED)
    s.end_group()
    names = drawing_ops(export(s))
    assert names[:8] == ["q", "m", "c", "c", "c", "c", "h", "W"]
    assert names[8:] == ["n", "m", "l", "S", "Q"]


@pytest.mark.parametrize(
    "kw, state",
    [
        (dict(stroke_width=2.5), [("RG", [1, 0, 0]), ("w", [2.5]), ("j", [1])]),
        (dict(cap="round", join="miter"), [("RG", [1, 0, 0]), ("J", [1]), ("M", [4])]),
        (dict(cap="square", join="bevel"), [("RG", [1, 0, 0]), ("J", [2]), ("j", [2])]),
        (dict(dash=[4, 2, 1]), [("RG", [1, 0, 0]), ("j", [1]), ("d", [[4, 2, 1], 0])]),
        (dict(dash=[3.5, 0]), [("RG", [1, 0, 0]), ("j", [1]), ("d", [[3.5, 0], 0])]),
        # lists a reader would reject stroke solid instead of breaking the file
        (dict(dash=[4, -2]), [("RG", [1, 0, 0]), ("j", [1])]),
        (dict(dash=[0, 0]), [("RG", [1, 0, 0]), ("j", [1])]),
        (dict(dash=[NAN, 2]), [("RG", [1, 0, 0]), ("j", [1])]),
    ],
)
def test_stroke_state(kw, state):
    # page defaults are width 1, butt caps, miter joins, miter limit 10, solid:
    # only what differs is written (miter joins are limited at 4)
    s = path_scene(stroke_color=RED, **kw)
    assert ops(export(s))[1:-3] == state


@pytest.mark.parametrize("width", [NAN, -1.0, INF, 0.0])
def test_unusable_stroke_width_drops_the_stroke_only(width):
    # a zero width draws nothing in PNG and SVG; in PDF it would be a hairline
    s = path_scene([(0, 0), (5, 0), (5, 5)], stroke_color=RED, stroke_width=width, fill_color=BLUE)
    assert op_names(export(s))[1:] == ["rg", "m", "l", "l", "f"]
    s = path_scene([(0, 0), (5, 0), (5, 5)], stroke_color=RED, stroke_width=width)
    assert op_names(export(s))[1:] == []


def test_every_colour_byte_is_written_to_four_decimals():
    s = qm.Scene(10, 10)
    for v in range(256):
        s.add_path([(0, 0), (5, 0), (5, 5)], fill_color=(v, 255 - v, 0, 255))
    got = [v for o, v in ops(export(s)) if o == "rg"]
    assert got == [[round(v / 255, 4), round((255 - v) / 255, 4), 0] for v in range(256)]


def test_colour_and_opacity():
    s = path_scene(fill_color=(255, 128, 0, 128), stroke_color=(0, 0, 255, 51))
    data = export(s)
    got = ops(data)
    assert ("rg", [1, 0.502, 0]) in got
    assert ("RG", [0, 0, 1]) in got
    (name,) = [v[0] for o, v in got if o == "gs"]
    gs = open_pdf(data).pages[0].Resources.ExtGState[str(name)]
    assert float(gs.ca) == pytest.approx(128 / 255, abs=1e-4)
    assert float(gs.CA) == pytest.approx(51 / 255, abs=1e-4)


def test_opaque_page_has_no_transparency_group():
    data = export(path_scene(fill_color=RED))
    assert "/Group" not in open_pdf(data).pages[0]
    data = export(path_scene(fill_color=(255, 0, 0, 254)))
    assert open_pdf(data).pages[0].Group.S == "/Transparency"


# ---------------------------------------------------------------- groups


def group_scene(*matrix, opacity=1.0, **kw):
    s = qm.Scene(50, 50)
    s.begin_group(*matrix, opacity=opacity, **kw)
    s.add_path([(0, 0), (10, 10)], stroke_color=RED)
    s.end_group()
    return s


def test_group_transform_and_clip():
    data = export(group_scene(2, 0, 0, 3, 5, 6, clip=(1, 2, 3, 4)))
    got = [(o, v) for o, v in ops(data)[1:] if o not in STATE_OPS]
    assert got[:3] == [("q", []), ("cm", [2, 0, 0, 3, 5, 6]), ("q", [])]
    assert [o for o, _ in got[3:]] == ["m", "l", "l", "l", "h", "W", "n", "m", "l", "S", "Q", "Q"]
    assert got[3] == ("m", [1, 2]) and got[5] == ("l", [4, 6])


@pytest.mark.parametrize("opacity", [1.0, 1.5, NAN])
def test_identity_group_without_opacity_adds_nothing(opacity):
    data = export(group_scene(1, 0, 0, 1, 0, 0, opacity=opacity))
    assert drawing_ops(data) == ["m", "l", "S"]
    assert xobjects(data, "/Form") == []


def test_singular_group_transform_draws_nothing():
    data = export(group_scene(0, 0, 0, 0, 1, 1))
    assert drawing_ops(data) == []


@pytest.mark.parametrize("opacity, alpha", [(0.5, 0.5), (0.0, 0.0), (-2.0, 0.0)])
def test_group_opacity_is_one_transparency_group(opacity, alpha):
    s = group_scene(1, 0, 0, 1, 10, 0, opacity=opacity)
    data = export(s)
    (form,) = xobjects(data, "/Form")
    assert form.Group.S == "/Transparency"
    got = ops(data)[1:]
    assert [o for o, _ in got] == ["q", "cm", "q", "gs", "Do", "Q", "Q"]
    res = open_pdf(data).pages[0].Resources
    gs = res.ExtGState[str(got[3][1][0])]
    assert float(gs.ca) == alpha and float(gs.CA) == alpha
    # the children are drawn inside the group, in the group's space; its box
    # covers the page seen from there
    inner = [o for o, _ in ops(data, lambda pdf: res.XObject[str(got[4][1][0])])]
    assert inner[-3:] == ["m", "l", "S"] and "RG" in inner and "gs" in inner
    assert [float(v) for v in form.BBox] == [-10, 0, 40, 50]


def test_nested_opacity_groups():
    s = qm.Scene(20, 20)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path([(0, 0), (10, 10)], stroke_color=RED)
    s.end_group()
    s.add_path([(0, 0), (10, 10)], stroke_color=BLUE)
    s.end_group()
    data = export(s)
    assert len(xobjects(data, "/Form")) == 2
    assert op_names(data)[1:] == ["q", "gs", "Do", "Q"]


# ---------------------------------------------------------------- markers


def test_ten_thousand_markers_share_one_form():
    n = 10_000
    s = qm.Scene(200, 200)
    xs = [i % 100 for i in range(n)]
    ys = [i // 100 for i in range(n)]
    s.add_markers_xform(xs, ys, 2, 0, 2, 0, "o", 3, RED, edge_color=BLUE, edge_width=0.5)
    data = export(s)
    (form,) = xobjects(data, "/Form")
    form_ops = [o for o, _ in ops(data, lambda pdf: form)]
    # the form sets its own paint (it inherits whatever state the page has)
    assert form_ops[-7:] == ["m", "c", "c", "c", "c", "h", "B"]
    assert {"rg", "RG", "w", "gs"} <= set(form_ops)
    got = ops(data)[1:]
    does = [v[0] for o, v in got if o == "Do"]
    assert len(does) == n and len(set(does)) == 1
    assert got[:4] == [("q", []), ("cm", [1, 0, 0, 1, 0, 0]), ("Do", [does[0]]), ("Q", [])]
    assert got[-3] == ("cm", [1, 0, 0, 1, 198, 198])
    # the box holds the outline and its stroke
    x0, y0, x1, y1 = (float(v) for v in form.BBox)
    assert x0 <= -1.75 and y0 <= -1.75 and x1 >= 1.75 and y1 >= 1.75 and x1 - x0 < 10


def test_marker_nodes_with_the_same_drawing_share_their_form():
    # tick marks: every axis draws the same few shapes, node by node
    s = qm.Scene(100, 100)
    for k in range(6):
        s.add_markers_xform([10, 20], [5 + 10 * k, 5 + 10 * k], 1, 0, 1, 0, "s", 3, RED)
    s.add_markers_xform([50], [50], 1, 0, 1, 0, "s", 3, BLUE)  # another colour
    s.add_markers_xform([60], [60], 1, 0, 1, 0, "o", 3, RED)  # another shape
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_markers_xform([70], [70], 1, 0, 1, 0, "s", 3, RED)  # the same again, inside a group
    s.end_group()
    data = export(s)
    forms = xobjects(data, "/Form")
    marker_forms = [f for f in forms if "/Group" not in f]
    assert len(marker_forms) == 3
    names = [v[0] for o, v in ops(data) if o == "Do"]
    assert len(names) == 12 + 2 + 1  # the group's own form is drawn once
    page = open_pdf(data).pages[0]
    used = {str(n) for n in names}
    assert used <= set(str(k) for k in page.Resources.XObject.keys())


def test_line_markers_are_stroked_forms():
    s = qm.Scene(20, 20)
    s.add_markers_xform([5], [5], 1, 0, 1, 0, "+", 4, RED)
    data = export(s)
    (form,) = xobjects(data, "/Form")
    form_ops = [(o, v) for o, v in ops(data, lambda pdf: form)]
    assert form_ops[-5:] == [("m", [-2, 0]), ("l", [2, 0]), ("m", [0, -2]), ("l", [0, 2]), ("S", [])]
    assert ("RG", [1, 0, 0]) in form_ops and ("w", [1]) in form_ops


def test_coloured_markers_are_one_path_each():
    s = qm.Scene(20, 20)
    colors = [(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 255)]
    s.add_markers_xform_colored([1, 2, 3], [4, 5, 6], 1, 0, 1, 0, "s", 2, colors)
    data = export(s)
    assert xobjects(data, "/Form") == []
    got = ops(data)[1:]
    assert [v for o, v in got if o == "cm"] == [[1, 0, 0, 1, 1, 4], [1, 0, 0, 1, 2, 5], [1, 0, 0, 1, 3, 6]]
    assert [o for o, _ in got].count("f") == 3
    assert [v for o, v in got if o == "rg"] == [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert [o for o, _ in got].count("gs") == 1  # the half-transparent one only


def test_markers_without_centres_write_nothing():
    s = qm.Scene(20, 20)
    s.add_markers_xform([NAN], [1], 1, 0, 1, 0, "o", 2, RED)
    data = export(s)
    assert drawing_ops(data) == [] and xobjects(data, "/Form") == []


# ---------------------------------------------------------------- images


def image_scene(pw, ph, w, h, matrix=None, dpi=None, alpha=255):
    s = qm.Scene(100, 100)
    if matrix:
        s.begin_group(*matrix)
    px = bytes([10, 200, 30, alpha]) * (pw * ph)
    s.add_image(px, pw, ph, 5, 6, w, h)
    if matrix:
        s.end_group()
    return s


def images(data):
    return [o for o in xobjects(data, "/Image") if o.get("/ColorSpace") == "/DeviceRGB"]


@pytest.mark.parametrize(
    "pw, ph, w, h, matrix, dpi, size",
    [
        (1000, 1000, 100, 100, None, None, (278, 278)),  # downsampled to the dpi
        (1000, 1000, 1000, 1000, None, None, (1000, 1000)),  # fine enough already
        (50, 50, 100, 100, None, None, (278, 278)),  # coarser than a pixel per point
        (1, 256, 20, 200, None, None, (1, 256)),  # a colour bar keeps its width
        (1000, 1000, 100, 100, None, 72, (100, 100)),
        (1000, 1000, 100, 100, None, -5, (278, 278)),  # unusable dpi means 200
        (1000, 500, 100, 100, (2, 0, 0, 0.5, 0, 0), None, (556, 139)),  # display size counts
        (300, 300, 100, 100, (0, 1, -1, 0, 0, 0), 72, (100, 100)),  # rotation keeps lengths
    ],
)
def test_image_embedding_size(pw, ph, w, h, matrix, dpi, size):
    kw = {} if dpi is None else {"dpi": dpi}
    (img,) = images(export(image_scene(pw, ph, w, h, matrix), **kw))
    assert (int(img.Width), int(img.Height)) == size
    assert int(img.BitsPerComponent) == 8


def test_image_is_placed_in_its_rectangle():
    data = export(image_scene(2, 2, -30, 40))  # a negative width is normalised
    got = ops(data)[1:]
    assert got[:2] == [("q", []), ("cm", [1, 0, 0, 1, -25, 6])]
    assert got[2:4] == [("q", []), ("cm", [30, 0, 0, -40, 0, 40])]
    assert [o for o, _ in got[4:]] == ["Do", "Q", "Q"]


def test_soft_mask_only_for_translucent_pixels():
    (img,) = images(export(image_scene(4, 4, 10, 10)))
    assert "/SMask" not in img
    (img,) = images(export(image_scene(4, 4, 10, 10, alpha=77)))
    assert img.SMask.ColorSpace == "/DeviceGray"
    assert set(img.SMask.read_bytes()) == {77}
    assert img.read_bytes()[:3] == bytes([10, 200, 30])


def test_image_opacity_is_reset_before_drawing():
    s = path_scene(fill_color=(0, 0, 0, 100))
    s.add_image(bytes([1, 2, 3, 255]), 1, 1, 0, 0, 10, 10)
    got = ops(export(s))
    gs = [v[0] for o, v in got if o == "gs"]
    assert len(gs) == 2  # translucent fill, then opaque again for the image
    res = open_pdf(export(s)).pages[0].Resources.ExtGState
    assert float(res[str(gs[1])].ca) == 1


@pytest.mark.parametrize("w, h", [(0, 10), (10, 0), (NAN, 10)])
def test_images_without_area_are_not_embedded(w, h):
    data = export(image_scene(2, 2, w, h))
    assert images(data) == [] and drawing_ops(data) == []


def test_images_whose_buffer_does_not_match_are_skipped():
    s = qm.Scene(10, 10)
    s.add_image(bytes(15), 2, 2, 0, 0, 5, 5)
    s.add_image(b"", 0, 0, 0, 0, 5, 5)
    assert images(export(s)) == []


def test_huge_display_size_is_capped_at_16_megapixels():
    (img,) = images(export(image_scene(4, 4, 10_000, 10_000)))
    assert (int(img.Width), int(img.Height)) == (4000, 4000)


def test_thin_huge_image_stays_under_the_cap():
    # the proportional scaling would leave 21 megapixels on a one-pixel row
    (img,) = images(export(image_scene(2, 2, 2e7, 1)))
    assert int(img.Height) == 1 and int(img.Width) * int(img.Height) <= 16_000_000


def test_colormapped_image_keeps_colormap_colours():
    lut = bytes(c for i in range(256) for c in (i, 0, 255 - i, 255))
    s = qm.Scene(100, 100)
    s.add_colormapped_image([0.0, 1.0, 0.5, 0.25], 2, 2, 0.0, 1.0, lut, True, 0, 0, 100, 100)
    (img,) = images(export(s, dpi=72))
    assert (int(img.Width), int(img.Height)) == (100, 100)
    raw = img.read_bytes()
    pixels = {raw[i : i + 3] for i in range(0, len(raw), 3)}
    assert all(p[1] == 0 and p[0] + p[2] == 255 for p in pixels)


# ---------------------------------------------------------------- text


def fonts_of(data):
    r = subprocess.run([tool("pdffonts"), "-"], input=data, capture_output=True, check=True)
    return r.stdout.decode().splitlines()[2:]


def extract(data):
    r = subprocess.run([tool("pdftotext"), "-", "-"], input=data, capture_output=True, check=True)
    return [line for line in r.stdout.decode().split("\n") if line.strip()]


@needs_text
def test_text_is_real_text_in_embedded_subsets():
    s = qm.Scene(300, 200)
    s.add_text(10, 20, 'AT&T <b> "quoted"', 12)
    s.add_text(10, 50, "Αλφα βήτα", 12)
    s.add_text(10, 80, "", 12)  # a run without glyphs is skipped
    s.add_text(10, 110, "star ★ here", 12)  # a fallback run
    s.add_text(10, 140, "fit", 12, font="math")  # CFF outlines
    data = export(s)
    assert extract(data) == ['AT&T <b> "quoted"', "Αλφα βήτα", "star ★ here", "fit"]
    rows = fonts_of(data)
    assert len(rows) >= 3
    for row in rows:
        name, rest = row.split(None, 1)
        assert re.fullmatch(r"[A-Z]{6}\+[A-Za-z0-9._-]+", name)
        assert "Type 3" not in rest
        # embedded, subset, with a ToUnicode map
        assert rest.split()[-5:-2] == ["yes", "yes", "yes"]
        assert "Identity-H" in rest
    kinds = {("CID Type 0C" if "Type 0C" in r else "CID TrueType") for r in rows}
    assert kinds == {"CID Type 0C", "CID TrueType"}


@needs_text
def test_font_file_is_embedded_once_and_subset():
    s = qm.Scene(300, 200)
    for i in range(30):
        s.add_text(10, 10 + 5 * i, "label %d" % i, 8)
    data = export(s)
    pdf = open_pdf(data)
    (font,) = pdf.pages[0].Resources.Font.values()
    assert font.Subtype == "/Type0" and font.Encoding == "/Identity-H"
    (cid,) = font.DescendantFonts
    assert cid.Subtype == "/CIDFontType2" and cid.CIDToGIDMap == "/Identity"
    program = cid.FontDescriptor.FontFile2.read_bytes()
    assert int(cid.FontDescriptor.FontFile2.Length1) == len(program)
    from fontTools.ttLib import TTFont

    tt = TTFont(io.BytesIO(program))
    drawn = [g for g in tt.getGlyphOrder() if tt["glyf"][g].numberOfContours != 0]
    # .notdef plus the glyphs of "label 0123456789" that have outlines
    assert len(drawn) <= 1 + len(set("label0123456789"))
    assert len(program) < 60_000
    # widths of the drawn glyphs, in thousandths of an em
    w = list(cid.W)
    assert len(w) % 2 == 0 and all(isinstance(x, pikepdf.Array) for x in w[1::2])


@needs_text
def test_glyph_positions_follow_the_shaped_advances():
    s = qm.Scene(300, 100)
    s.add_text(12.5, 40, "AVAV", 20)
    got = ops(export(s))
    bt = [o for o, _ in got].index("BT")
    assert got[bt + 1][0] == "Tf" and float(got[bt + 1][1][1]) == 20
    assert got[bt + 2] == ("Tm", [1, 0, 0, -1, 12.5, 40])
    # kerning between A and V shows as TJ adjustments (the W widths are unkerned)
    tj = [v for o, v in got if o == "TJ"]
    assert any(isinstance(x, float) for x in tj[0][0])


@needs_text
def test_same_glyph_for_different_text_is_mapped_in_a_font_copy():
    s = qm.Scene(300, 100)
    # the precomposed ligature and the shaped "fi" pair meet on one glyph
    s.add_text(10, 30, "\ufb01 fi", 20, font="math")
    s.add_text(10, 60, "e\u0301 \u00e9", 20)
    data = export(s)
    assert extract(data) == ["\ufb01 fi", "e\u0301 \u00e9"]
    # the second text of each shared glyph is in the map of a copy of its face,
    # which readers of the map alone also find: no span is needed
    assert "BDC" not in op_names(data)
    assert len(fonts_of(data)) == 4


@needs_text
def test_glyphs_of_one_cluster_share_its_text():
    # no precomposed glyph: the base and the mark come from one cluster
    s = qm.Scene(300, 100)
    s.add_text(10, 30, "x\u0227\u0301y \u0227\u0301", 20)
    data = export(s)
    assert extract(data) == ["x\u0227\u0301y \u0227\u0301"]
    spans = [str(v[1].ActualText) for o, v in ops(data) if o == "BDC"]
    # readers of /ActualText take the cluster whole from the base, the mark adds
    # nothing, twice (the font's map gives each glyph its own character)
    assert spans == ["\u0227\u0301", "", "\u0227\u0301", ""]


@needs_text
def test_right_to_left_text_extracts_in_logical_order():
    s = qm.Scene(300, 100)
    s.add_text(10, 30, "שלום עולם", 20)
    (line,) = extract(export(s))
    # the reader wraps right-to-left text in embedding marks
    assert line.replace("\u202b", "").replace("\u202c", "") == "שלום עולם"


@needs_text
def test_text_colour_and_opacity():
    s = qm.Scene(100, 100)
    s.add_text(10, 30, "x", 12, color=(0, 0, 255, 128))
    got = ops(export(s))
    assert ("rg", [0, 0, 1]) in got
    assert [o for o, _ in got].index("gs") < [o for o, _ in got].index("BT")


# ---------------------------------------------------------------- tagging


def info_and_xmp(pdf):
    info = pdf.trailer.get("/Info")
    md = pdf.Root.get("/Metadata")
    return info, (md.read_bytes().decode("utf-8") if md is not None else None)


def xmp_fields(xmp):
    root = ET.fromstring(xmp[xmp.index("<x:xmpmeta") : xmp.index("</x:xmpmeta>") + len("</x:xmpmeta>")])
    ns = {
        "rdf": "http://www.w3.org/1999/02/22-rdf-syntax-ns#",
        "dc": "http://purl.org/dc/elements/1.1/",
        "pdf": "http://ns.adobe.com/pdf/1.3/",
    }
    title = root.find(".//dc:title/rdf:Alt/rdf:li", ns)
    return (
        title.text if title is not None else None,
        root.find(".//dc:language/rdf:Bag/rdf:li", ns).text,
        root.find(".//pdf:Producer", ns).text,
    )


def test_untagged_export_has_no_structure_or_metadata():
    data = export(path_scene(stroke_color=RED), title="ignored")
    pdf = open_pdf(data)
    assert info_and_xmp(pdf) == (None, None)
    for key in ("/MarkInfo", "/StructTreeRoot", "/Lang"):
        assert key not in pdf.Root
    assert "/StructParents" not in pdf.pages[0]
    assert "BDC" not in op_names(data)
    assert b"ignored" not in data


def test_tagged_export_is_one_figure_with_metadata():
    s = path_scene(stroke_color=RED)
    data = export(s, tagged=True, title="Growth", alt="a red line")
    pdf = open_pdf(data)
    assert bool(pdf.Root.MarkInfo.Marked) is True
    assert pdf.Root.Lang == "en"
    root = pdf.Root.StructTreeRoot
    (doc,) = root.K
    assert doc.S == "/Document" and doc.P.objgen == root.objgen
    (fig,) = doc.K
    assert fig.S == "/Figure" and str(fig.Alt) == "a red line" and fig.P.objgen == doc.objgen
    assert fig.K == 0 and fig.Pg.objgen == pdf.pages[0].objgen
    assert root.ParentTree.Nums[0] == 0 and root.ParentTree.Nums[1][0].objgen == fig.objgen
    assert pdf.pages[0].StructParents == 0
    # all drawing sits inside the one marked-content sequence
    got = ops(data)
    names = [o for o, _ in got]
    assert names[1] == "BDC" and names[-1] == "EMC" and names.count("BDC") == 1
    assert str(got[1][1][0]) == "/Figure" and got[1][1][1].MCID == 0
    info, xmp = info_and_xmp(pdf)
    assert str(info.Title) == "Growth" and str(info.Producer) == "quillmar"
    assert xmp_fields(xmp) == ("Growth", "en", "quillmar")


def test_tagged_defaults():
    data = export(path_scene(stroke_color=RED), tagged=True)
    pdf = open_pdf(data)
    ((fig,),) = [doc.K for doc in pdf.Root.StructTreeRoot.K]
    assert str(fig.Alt) == "figure"
    info, xmp = info_and_xmp(pdf)
    assert "/Title" not in info and str(info.Producer) == "quillmar"
    assert xmp_fields(xmp) == (None, "en", "quillmar")


@pytest.mark.parametrize(
    "text",
    [
        "a) b\\ (c",
        "x < y && \"q\" 'z' ]]> </rdf:li>",
        "Ωμέγα — 数据 🚀",
        "line\nbreak\ttab\r",
        "ctrl \x01\x1f end",
        ")",
        "",
    ],
)
def test_hostile_title_and_alt_come_out_intact(text):
    data = export(path_scene(stroke_color=RED), tagged=True, title=text, alt=text)
    pdf = open_pdf(data)
    info, xmp = info_and_xmp(pdf)
    assert str(info.Title) == text
    assert str(pdf.Root.StructTreeRoot.K[0].K[0].Alt) == text
    # XML cannot carry most control characters; they become U+FFFD there only
    expected = "".join(c if c in "\t\n\r" or ord(c) >= 0x20 else "\ufffd" for c in text)
    assert (xmp_fields(xmp)[0] or "") == expected


# ---------------------------------------------------------------- second reader


@needs_png
def test_pdftoppm_matches_our_png():
    pdftoppm = tool("pdftoppm")
    from PIL import Image, ImageChops, ImageStat

    s = qm.Scene(200, 150)
    s.add_path([(0, 0), (200, 0), (200, 150), (0, 150)], fill_color=(240, 240, 230, 255), close=True)
    s.begin_group(1, 0, 0, 1, 10, 10, clip=(0, 0, 120, 100))
    s.add_path([(0, 90), (40, 10), (80, 60), (160, 0)], stroke_color=(31, 119, 180, 255), stroke_width=3)
    s.add_band_xform([0, 50, 100], [60, 70, 80], [80, 95, 100], 1, 0, 1, 0, (255, 127, 14, 120))
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, opacity=0.5)
    s.add_path([(100, 40), (190, 40), (190, 140), (100, 140)], fill_color=(44, 160, 44, 255), close=True)
    s.end_group()
    s.add_markers_xform([20, 40, 60], [120, 130, 140], 1, 0, 1, 0, "o", 10, (214, 39, 40, 255))
    s.add_markers_xform_colored([150, 170], [20, 30], 1, 0, 1, 0, "s", 12, [(0, 0, 0, 255), (148, 103, 189, 255)])
    # a 2 x 2 image: its first pixel (red) at the top left
    s.add_image(bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 0, 255]), 2, 2, 140, 90, 40, 40)
    if has_text:
        s.add_text(20, 30, "Quillmar", 16)
    ours = Image.open(io.BytesIO(s.to_png(dpi=144))).convert("RGB")
    r = subprocess.run([pdftoppm, "-r", "144", "-png", "-singlefile", "-"], input=export(s), capture_output=True)
    assert r.returncode == 0
    theirs = Image.open(io.BytesIO(r.stdout)).convert("RGB")
    assert theirs.size == ours.size == (400, 300)
    # the image's pixels land where they belong: red at the top left
    for xy, rgb in (((290, 190), (255, 0, 0)), ((350, 250), (255, 255, 0)), ((290, 250), (0, 0, 255))):
        assert all(abs(a - b) <= 2 for a, b in zip(theirs.getpixel(xy), rgb))
    diff = ImageChops.difference(ours, theirs)
    rms = math.sqrt(sum(v * v for v in ImageStat.Stat(diff).rms) / 3)
    # edges and glyph hinting differ between the two rasterisers (measured 7.6)
    assert rms < 10, rms


# ---------------------------------------------------------------- arguments, locking


def test_to_pdf_signature_and_argument_errors():
    assert qm.Scene.to_pdf.__text_signature__ == "($self, tagged=False, title=None, alt=None, dpi=200.0)"
    s = qm.Scene(10, 10)
    with pytest.raises(TypeError, match=r"^argument 'tagged': "):
        s.to_pdf(tagged=1)
    with pytest.raises(TypeError, match=r"^argument 'title': "):
        s.to_pdf(True, 5)
    with pytest.raises(TypeError, match=r"^argument 'dpi': "):
        s.to_pdf(dpi=None)
    with pytest.raises(TypeError, match=r"^Scene\.to_pdf\(\) got an unexpected keyword argument 'tag'$"):
        s.to_pdf(tag=True)
    with pytest.raises(TypeError, match=r"^Scene\.to_pdf\(\) takes from 0 to 4 positional arguments but 5 were given$"):
        s.to_pdf(False, None, None, 200.0, 1)
    assert s.to_pdf(False, None, None, 72) == s.to_pdf(dpi=72.0)
    assert s.to_pdf(True, None, None) == s.to_pdf(tagged=True, title=None, alt=None)


def test_export_releases_the_lock_and_keeps_the_scene_borrowed():
    s = image_scene(2, 2, 10_000, 10_000)  # a 4000 x 4000 image to resample and compress
    started = threading.Event()
    result = {}

    def export_in_thread():
        started.set()
        result["pdf"] = s.to_pdf()

    t = threading.Thread(target=export_in_thread)
    t.start()
    started.wait()
    refused = 0
    while t.is_alive() and not refused:
        try:
            s.add_path([(0, 0)], fill_color=RED)
        except RuntimeError as e:
            assert str(e) == "Already borrowed"
            refused += 1
    t.join()
    assert refused == 1
    assert len(images(result["pdf"])) == 1


def test_deep_nesting_is_written_without_recursion_limits():
    depth = 20_000
    s = qm.Scene(10, 10)
    for _ in range(depth):
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 5, 5))
    s.add_path([(1, 1), (2, 2)], stroke_color=RED)
    for _ in range(depth):
        s.end_group()
    names = drawing_ops(export(s))
    assert names.count("W") == depth and names.count("Q") == depth


# ---------------------------------------------------------------- any scene

any_float = st.one_of(
    st.floats(-1e3, 1e3),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, 1e-45, 1e38, -1e39, 1e300]),
)
colour = st.tuples(*[st.integers(0, 255)] * 4)
point = st.tuples(any_float, any_float)
text = st.text(st.characters(codec="utf-8", exclude_categories=("Cs",)), max_size=12)

builder = st.one_of(
    st.builds(
        lambda pts, sc, fc, w, dash, close, cap, join, rule: (
            "add_path",
            (pts,),
            dict(stroke_color=sc, fill_color=fc, stroke_width=w, dash=dash, close=close, cap=cap, join=join,
                 fill_rule=rule),
        ),
        st.lists(point, max_size=6),
        st.none() | colour,
        st.none() | colour,
        any_float,
        st.none() | st.lists(any_float, max_size=4),
        st.booleans(),
        st.sampled_from(["butt", "round", "square"]),
        st.sampled_from(["miter", "round", "bevel"]),
        st.sampled_from(["nonzero", "evenodd"]),
    ),
    st.builds(
        lambda m, clip, opacity, circle: ("begin_group", m, dict(clip=clip, opacity=opacity, clip_circle=circle)),
        st.tuples(*[any_float] * 6),
        st.none() | st.tuples(*[any_float] * 4),
        any_float,
        st.none() | st.tuples(any_float, any_float, st.floats(-500, 500) | st.just(float("nan"))),
    ),
    st.just(("end_group", (), {})),
    st.builds(
        lambda xs, ys, marker, d, fc, ec: ("add_markers_xform", (xs, ys, 1, 0, 1, 0, marker, d, fc), dict(edge_color=ec)),
        st.lists(any_float, max_size=5),
        st.lists(any_float, max_size=5),
        st.sampled_from(["o", "s", "+", "x", "^", "D"]),
        st.floats(-50, 50) | st.just(float("nan")),
        colour,
        st.none() | colour,
    ),
    st.builds(
        lambda px, w, h, x, y: ("add_image", (bytes(px * 4), 2, 2, x, y, w, h), {}),
        st.lists(st.integers(0, 255), min_size=4, max_size=4),
        any_float,
        any_float,
        any_float,
        any_float,
    ),
)
if has_text:
    builder = builder | st.builds(
        lambda x, y, t, size, c: ("add_text", (x, y, t, size), dict(color=c)),
        any_float,
        any_float,
        text,
        st.floats(-100, 100) | st.sampled_from([0.0, float("nan"), float("inf")]),
        colour,
    )


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(builder, max_size=12), text, text)
def test_any_scene_gives_a_valid_file(calls, title, alt):
    s = qm.Scene(120, 90)
    depth = 0
    for name, args, kw in calls:
        getattr(s, name)(*args, **kw)
        depth = max(0, depth + {"begin_group": 1, "end_group": -1}.get(name, 0))
    for _ in range(depth):  # close what is open so everything is exported
        s.end_group()
    for kw in ({}, dict(tagged=True, title=title, alt=alt)):
        data = export(s, **kw)
        ops(data)  # the content stream parses
        if kw:
            assert str(open_pdf(data).Root.StructTreeRoot.K[0].K[0].Alt) == alt
