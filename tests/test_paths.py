"""Coded paths: sub-paths and Bezier segments from vertex and code arrays, groups
clipped by such paths, and markers of any path shape."""
import io
import math
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as qm
from svgutil import parse, path_ops, paths, NS

NAN = float("nan")
M, L, Q3, C4, CLOSE, STOP = 1, 2, 3, 4, 79, 0

# ---------------------------------------------------------------- elements stored


def stored_ops(vertices, codes=None, **kw):
    s = qm.Scene(100, 100)
    s.add_path_codes(vertices, codes, fill_color=(0, 0, 0, 255), **kw)
    (p,) = paths(parse(s))
    return path_ops(p.attrib["d"])


@pytest.mark.parametrize(
    "vertices, codes, expected",
    [
        # no codes: one polyline
        ([(0, 0), (10, 0), (10, 5)], None, [("M", (0, 0)), ("L", (10, 0)), ("L", (10, 5))]),
        # two closed sub-paths in one node; the closing vertex is ignored
        (
            [(0, 0), (4, 0), (4, 4), (999, 999), (6, 6), (9, 6), (9, 9), (0, 0)],
            [M, L, L, CLOSE, M, L, L, CLOSE],
            [("M", (0, 0)), ("L", (4, 0)), ("L", (4, 4)), ("Z", ()), ("M", (6, 6)), ("L", (9, 6)), ("L", (9, 9)),
             ("Z", ())],
        ),
        # quadratic and cubic Bezier segments
        (
            [(0, 0), (5, 10), (10, 0), (12, 3), (14, 3), (16, 0)],
            [M, Q3, Q3, C4, C4, C4],
            [("M", (0, 0)), ("Q", (5, 10, 10, 0)), ("C", (12, 3, 14, 3, 16, 0))],
        ),
        # a stop code ends the path
        ([(0, 0), (1, 1), (0, 0), (7, 7)], [M, L, STOP, L], [("M", (0, 0)), ("L", (1, 1))]),
        # a non-finite vertex breaks the line; drawing resumes with a move
        (
            [(0, 0), (1, 1), (NAN, 2), (3, 3), (4, 4)],
            None,
            [("M", (0, 0)), ("L", (1, 1)), ("M", (3, 3)), ("L", (4, 4))],
        ),
        # a curve with a non-finite control point is left out as a whole
        (
            [(0, 0), (NAN, 1), (2, 2), (3, 3)],
            [M, Q3, Q3, L],
            [("M", (0, 0)), ("M", (3, 3))],
        ),
        # a sub-path starting with a line gets its move
        ([(2, 2), (3, 3)], [L, L], [("M", (2, 2)), ("L", (3, 3))]),
        # a close after a break has no sub-path to close
        ([(0, 0), (NAN, NAN), (0, 0)], [M, L, CLOSE], [("M", (0, 0))]),
    ],
)
def test_codes_build_elements(vertices, codes, expected):
    got = stored_ops(np.array(vertices, dtype=float), None if codes is None else np.array(codes, np.uint8))
    assert got == expected


@pytest.mark.parametrize(
    "vertices",
    [
        np.array([[0, 0], [10, 0], [10, 5]], dtype=float),
        np.asfortranarray(np.array([[0, 0], [10, 0], [10, 5]], dtype=float)),
        np.array([[0, 0, 9], [10, 0, 9], [10, 5, 9]], dtype=float)[:, :2],  # strided view
        [0.0, 0.0, 10.0, 0.0, 10.0, 5.0],
        [(0, 0), (10, 0), (10, 5)],
        np.array([[0, 0], [10, 0], [10, 5]], dtype=np.int32),
    ],
    ids=["c-array", "f-array", "strided", "flat", "pairs", "int-array"],
)
@pytest.mark.parametrize("codes", [None, bytes([1, 2, 2]), [1, 2, 2], np.array([1, 2, 2], np.uint8)],
                         ids=["none", "bytes", "list", "uint8"])
def test_vertex_and_code_kinds_agree(vertices, codes):
    assert stored_ops(vertices, codes) == [("M", (0, 0)), ("L", (10, 0)), ("L", (10, 5))]


def test_transform_maps_every_vertex():
    got = stored_ops([(0, 0), (1, 0), (1, 1), (0, 0)], [M, Q3, Q3, CLOSE], transform=(2, 0, 0, -3, 10, 50))
    assert got == [("M", (10, 50)), ("Q", (12, 50, 12, 47)), ("Z", ())]


def test_paint_arguments_follow_add_path():
    s = qm.Scene(50, 50)
    s.add_path_codes([(0, 0), (10, 10)], stroke_color=(255, 0, 0, 255), stroke_width=2.5, dash=[3, 1],
                     cap="round", join="bevel", fill_rule="evenodd", fill_color=(0, 0, 255, 128))
    (p,) = paths(parse(s))
    a = p.attrib
    assert (a["stroke"], a["fill"], a.get("fill-rule"), a["stroke-linecap"], a["stroke-linejoin"]) == (
        "#ff0000", "#0000ff", "evenodd", "round", "bevel")
    assert float(a["stroke-width"]) == 2.5
    assert [float(v) for v in a["stroke-dasharray"].replace(",", " ").split()] == [3, 1]


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.add_path_codes([(0, 0), (1, 1)], [M, 5]), ValueError, "path code 5 at vertex 1"),
        (lambda s: s.add_path_codes([(0, 0), (1, 1)], [M]), ValueError, "one entry per vertex"),
        (lambda s: s.add_path_codes([(0, 0), (1, 1), (2, 2)], [M, C4, C4]), ValueError, "needs 3 vertices"),
        (lambda s: s.add_path_codes(np.zeros((3, 3))), ValueError, "two columns"),
        (lambda s: s.add_path_codes([0.0, 1.0, 2.0]), ValueError, "x, y pairs"),
        (lambda s: s.add_path_codes("0011"), TypeError, "argument 'vertices'"),
        (lambda s: s.add_path_codes([(0, 0)], transform=(1, 0, 0, 1)), ValueError, "length 6"),
        (lambda s: s.begin_group_path(1, 0, 0, 1, 0, 0, [(0, 0), (1, 1)], [M, 9]), ValueError, "path code 9"),
        (lambda s: s.add_markers_path([1], [1], [(0, 0), (1, 0)], colors=b"\x00\x00\x00"), ValueError,
         "4 bytes"),
        (lambda s: s.add_markers_path([1], [1], [(0, 0), (1, 0)], colors=[(0, 0, 0)]), ValueError, "length 4"),
    ],
)
def test_bad_arguments_change_nothing(call, exc, text):
    s = qm.Scene(20, 20)
    before = s.to_svg()
    with pytest.raises(exc, match=text):
        call(s)
    assert s.to_svg() == before


def test_group_path_holds_its_clip_and_children():
    s = qm.Scene(100, 100)
    s.begin_group_path(1, 0, 0, 1, 5, 0, [(0, 0), (50, 0), (0, 50), (0, 0)], [M, L, L, CLOSE], fill_rule="evenodd",
                       opacity=0.5)
    s.add_path([(0, 0), (100, 100)], stroke_color=(0, 0, 0, 255))
    s.end_group()
    root = parse(s)
    clip = root.find(".//svg:clipPath/svg:path", NS)
    assert path_ops(clip.attrib["d"]) == [("M", (0, 0)), ("L", (50, 0)), ("L", (0, 50)), ("Z", ())]
    assert root.find(".//svg:clipPath", NS).find("svg:path", NS).attrib.get("clip-rule") == "evenodd"
    g = root.find("svg:g", NS)
    assert "matrix(1" in g.attrib.get("transform", "") and float(g.attrib["opacity"]) == 0.5


# ---------------------------------------------------------------- drawn in every format


def png_image(scene):
    return Image.open(io.BytesIO(scene.to_png(dpi=72))).convert("RGB")


def pdf_image(scene):
    tool = shutil.which("pdftoppm")
    if tool is None:
        pytest.skip("pdftoppm not installed")
    r = subprocess.run([tool, "-r", "72", "-png", "-singlefile", "-"], input=scene.to_pdf(dpi=72),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return Image.open(io.BytesIO(r.stdout)).convert("RGB")


def svg_image(scene):
    tool = shutil.which("rsvg-convert")
    if tool is None:
        pytest.skip("rsvg-convert not installed")
    r = subprocess.run([tool, "-d", "72", "-p", "72", "-b", "white"], input=scene.to_svg(dpi=72).encode(),
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return Image.open(io.BytesIO(r.stdout)).convert("RGB")


RENDER = pytest.mark.parametrize("render", [png_image, pdf_image, svg_image], ids=["png", "pdf", "svg"])

RED, BLUE, GREEN, WHITE, BLACK = (255, 0, 0), (0, 0, 255), (0, 160, 0), (255, 255, 255), (0, 0, 0)


def close_to(px, rgb, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(px, rgb))


def check(img, probes):
    bad = [(xy, img.getpixel(xy), rgb) for xy, rgb in probes if not close_to(img.getpixel(xy), rgb)]
    assert not bad, bad


def donut_and_curves(s):
    # outer square and inner square in one node: the hole stays open under even-odd
    s.add_path_codes([(10, 10), (90, 10), (90, 90), (10, 90), (0, 0), (30, 30), (70, 30), (70, 70), (30, 70),
                      (0, 0)], [M, L, L, L, CLOSE, M, L, L, L, CLOSE], fill_color=RED + (255,),
                     fill_rule="evenodd")
    # a cubic lobe bulging right of x = 100 and a quadratic one below y = 110
    s.add_path_codes([(100, 10), (160, 10), (160, 90), (100, 90), (0, 0)], [M, C4, C4, C4, CLOSE],
                     fill_color=BLUE + (255,))
    s.add_path_codes([(10, 110), (50, 190), (90, 110), (0, 0)], [M, Q3, Q3, CLOSE], fill_color=GREEN + (255,))


@RENDER
def test_sub_paths_and_curves_are_drawn(render):
    s = qm.Scene(200, 200)
    donut_and_curves(s)
    check(render(s), [
        ((20, 50), RED), ((50, 50), WHITE),  # ring and hole
        ((135, 50), BLUE), ((155, 15), WHITE),  # inside the cubic lobe, outside its corner
        ((50, 140), GREEN), ((15, 150), WHITE),  # inside the quadratic lobe, beside it
    ])


@RENDER
def test_group_clipped_by_a_path(render):
    s = qm.Scene(200, 200)
    # clip: a disc of Bezier arcs with a square hole (even-odd), inside a rectangle clip
    k = 0.5523 * 80
    circle = [(180, 100), (180, 100 + k), (100 + k, 180), (100, 180), (100 - k, 180), (20, 100 + k), (20, 100),
              (20, 100 - k), (100 - k, 20), (100, 20), (100 + k, 20), (180, 100 - k), (180, 100), (0, 0)]
    hole = [(80, 80), (120, 80), (120, 120), (80, 120), (0, 0)]
    codes = [M] + [C4] * 12 + [CLOSE] + [M, L, L, L, CLOSE]
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0, 0, 200, 150))
    s.begin_group_path(1, 0, 0, 1, 0, 0, np.array(circle + hole, float), codes, fill_rule="evenodd")
    s.add_path([(0, 0), (200, 0), (200, 200), (0, 200)], fill_color=BLUE + (255,), close=True)
    s.end_group()
    s.end_group()
    check(render(s), [
        ((40, 100), BLUE), ((100, 40), BLUE),  # inside the disc
        ((100, 100), WHITE),  # the hole
        ((10, 10), WHITE), ((190, 190), WHITE),  # outside the disc
        ((100, 170), WHITE),  # inside the disc, cut by the rectangle
    ])


@RENDER
def test_group_path_transform_moves_the_clip(render):
    s = qm.Scene(100, 100)
    s.begin_group_path(1, 0, 0, 1, 50, 0, [(0, 0), (40, 0), (40, 40), (0, 40)], fill_rule="nonzero")
    s.add_path([(-100, -100), (200, -100), (200, 200), (-100, 200)], fill_color=RED + (255,), close=True)
    s.end_group()
    check(render(s), [((70, 20), RED), ((20, 20), WHITE), ((70, 70), WHITE)])


TRIANGLE = [(0, -8), (8, 8), (-8, 8), (0, 0)]
TRI_CODES = [M, L, L, CLOSE]


@RENDER
@pytest.mark.parametrize("kind", ["array", "bytes", "tuples"])
def test_markers_of_a_path_shape_with_own_colours(render, kind):
    cols = [RED + (255,), GREEN + (255,), BLUE + (255,), BLACK + (255,)]
    colors = {
        "array": np.array(cols, np.uint8),
        "bytes": bytes(v for c in cols for v in c),
        "tuples": cols,
    }[kind]
    s = qm.Scene(200, 60)
    # the second point is not finite: it goes with its colour; the fifth has no colour
    s.add_markers_path([20, 60, 100, 140, 180], [30, NAN, 30, 30, 30], np.array(TRIANGLE, float), TRI_CODES,
                       colors=colors)
    check(render(s), [
        ((20, 32), RED), ((60, 32), WHITE), ((100, 32), BLUE), ((140, 32), BLACK), ((180, 32), WHITE),
        ((20, 24), RED), ((13, 23), WHITE),  # the triangle's point is up, its corners empty
    ])


@RENDER
def test_markers_uniform_fill_and_edge(render):
    s = qm.Scene(120, 40)
    s.add_markers_path([20, 60], [20, 20], [(-10, -10), (10, -10), (10, 10), (-10, 10), (0, 0)],
                       [M, L, L, L, CLOSE], fill_color=GREEN + (255,), edge_color=BLACK + (255,), edge_width=4,
                       join="miter")
    # no fill and no edge: nothing drawn
    s.add_markers_path([100], [20], [(-10, -10), (10, -10), (10, 10), (-10, 10), (0, 0)], [M, L, L, L, CLOSE])
    check(render(s), [((20, 20), GREEN), ((60, 20), GREEN), ((20, 10), BLACK), ((60, 29), BLACK),
                      ((100, 20), WHITE), ((40, 20), WHITE)])


def test_markers_node_lists_each_centre_once():
    s = qm.Scene(100, 100)
    s.add_markers_path(np.array([1.0, 2.0, NAN, 4.0]), np.array([1.0, 2.0, 3.0, 4.0]), [(0, 0), (1, 0), (1, 1)],
                       fill_color=(1, 2, 3, 255))
    uses = parse(s).findall(".//svg:use", NS)
    assert [(float(u.attrib["x"]), float(u.attrib["y"])) for u in uses] == [(1, 1), (2, 2), (4, 4)]


def test_curves_match_between_formats():
    """The same Bezier geometry drawn by our PNG and by pdftoppm from our PDF."""
    s = qm.Scene(200, 200)
    donut_and_curves(s)
    ours, theirs = np.asarray(png_image(s), float), np.asarray(pdf_image(s), float)
    assert ours.shape == theirs.shape
    assert np.abs(ours - theirs).mean() < 2.0


# ---------------------------------------------------------------- many paths in one call


def _batch_case():
    """Paths of several shapes (a curve, a closed triangle, a polyline with a
    gap, a lone point, an empty path) with per-path colours and widths."""
    paths = [
        ([(10, 10), (60, 10), (60, 60), (10, 10)], [M, C4, C4, C4]),
        ([(70, 20), (120, 20), (95, 70), (0, 0)], [M, L, L, CLOSE]),
        ([(10, 80), (40, 120), (NAN, NAN), (60, 90), (130, 130)], [M, L, L, L, L]),
        ([(150, 150)], [M]),
        ([], []),
        ([(140, 10), (190, 60), (140, 60), (0, 0)], [M, L, L, CLOSE]),
        ([(20, 140), (40, 150)], [M, L]),  # neither fill nor stroke
    ]
    fills = np.array([[200, 30, 30, 255], [30, 200, 30, 128], [0, 0, 0, 0], [9, 9, 9, 255], [1, 2, 3, 255],
                      [0, 0, 0, 0], [7, 7, 7, 0]], np.uint8)
    strokes = np.array([[0, 0, 0, 255], [0, 0, 0, 0], [20, 20, 200, 200], [0, 0, 0, 255], [5, 5, 5, 255],
                        [90, 0, 90, 255], [7, 7, 7, 0]], np.uint8)
    widths = np.array([1.5, 2.0, 3.0, 1.0, 1.0, 4.0, 2.0])
    return paths, fills, strokes, widths


def _one_by_one(paths, fills, strokes, widths, **kw):
    s = qm.Scene(200, 160)
    for (v, c), f, st, w in zip(paths, fills, strokes, widths):
        if not len(v) or (f[3] == 0 and st[3] == 0):
            continue
        s.add_path_codes(np.array(v, float), np.array(c, np.uint8), fill_color=tuple(int(x) for x in f)
                         if f[3] else None, stroke_color=tuple(int(x) for x in st) if st[3] else None,
                         stroke_width=float(w), **kw)
    return s


def _batched(paths, fills, strokes, widths, **kw):
    s = qm.Scene(200, 160)
    verts = np.array([p for v, _ in paths for p in v], float).reshape(-1, 2)
    codes = np.array([c for _, cs in paths for c in cs], np.uint8)
    s.add_paths(verts, codes, [len(v) for v, _ in paths], fill_colors=fills, stroke_colors=strokes,
                stroke_widths=widths, **kw)
    return s


@pytest.mark.parametrize("kw", [{}, dict(dash=[4, 2], cap="round", join="bevel"), dict(fill_rule="evenodd")])
def test_add_paths_appends_what_add_path_codes_would(kw):
    case = _batch_case()
    a, b = _one_by_one(*case, **kw), _batched(*case, **kw)
    assert a.to_svg() == b.to_svg()
    assert a.to_pdf() == b.to_pdf()
    assert a.to_png(dpi=100) == b.to_png(dpi=100)
    assert len(paths(parse(b))) == 5  # no node for the path without a vertex, nor the unpainted one


def test_add_paths_shares_one_row_and_defaults():
    v = np.array([(10, 10), (50, 10), (50, 50), (60, 60), (90, 60), (90, 90)], float)
    s = qm.Scene(100, 100)
    s.add_paths(v, None, [3, 3], fill_colors=[(255, 0, 0, 255)])
    one = qm.Scene(100, 100)
    for k in (0, 3):
        one.add_path_codes(v[k:k + 3], fill_color=(255, 0, 0, 255))
    assert s.to_svg() == one.to_svg()
    s = qm.Scene(100, 100)
    s.add_paths(v, None, [3, 3], stroke_colors=np.array([[0, 0, 255, 255]], np.uint8))
    (p, q) = paths(parse(s))
    assert p.attrib["stroke-width"] == q.attrib["stroke-width"] == "1.000"  # the default width


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        (dict(lengths=[2, 2]), ValueError, "add up to 4, not to the 3 vertices"),
        (dict(lengths=[1.5, 1.5]), ValueError, r"lengths\[0\] is 1.5"),
        (dict(lengths=[-1, 4]), ValueError, r"lengths\[0\] is -1"),
        (dict(lengths=[NAN, 3]), ValueError, r"lengths\[0\] is nan"),
        (dict(codes=[M, L]), ValueError, "one entry per vertex"),
        (dict(codes=[M, L, 5]), ValueError, "path 1: .*path code 5"),
        (dict(fill_colors=np.zeros((3, 4), np.uint8)), ValueError, "fill_colors has 3 rows"),
        (dict(stroke_colors=b"\x00\x00\x00"), ValueError, "4 bytes"),
        (dict(stroke_widths=[1.0, 2.0, 3.0]), ValueError, "stroke_widths has 3 rows"),
        (dict(lengths="ab"), TypeError, "argument 'lengths'"),
    ],
)
def test_add_paths_refuses_and_changes_nothing(kw, exc, text):
    args = dict(vertices=[(0, 0), (5, 5), (9, 0)], codes=[M, M, L], lengths=[1, 2],
                fill_colors=[(1, 2, 3, 255)])
    args.update(kw)
    s = qm.Scene(20, 20)
    before = s.to_svg()
    with pytest.raises(exc, match=text):
        s.add_paths(**args)
    assert s.to_svg() == before
