"""Scene builders, observed through the SVG export."""
import math

import numpy as np
import pytest

import _quillmar_core as q
from svgutil import NS, body, defs, image_pixels, parse, path_ops, paths

BLACK = (0, 0, 0, 255)
RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
IDENT = (1, 0, 1, 0)


def only_path(scene):
    (p,) = paths(parse(scene))
    return p


def ops_of(scene):
    return path_ops(only_path(scene).attrib["d"])


def clip_ops(root, i=0):
    clip = [el for el in defs(root) if el.tag.endswith("clipPath")][i]
    return path_ops(clip[0].attrib["d"])


# ------------------------------------------------------------------ groups


def test_groups_nest_and_only_closed_groups_are_exported():
    s = q.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0)
    s.add_path([(0, 0), (1, 1)], stroke_color=BLACK)
    assert body(parse(s)) == []  # still open
    s.begin_group(2, 0, 0, 2, 5, 6, opacity=0.5)
    s.add_path([(0, 0)], fill_color=RED)
    s.end_group()
    s.end_group()
    s.end_group()  # nothing open: no effect
    (outer,) = body(parse(s))
    assert outer.tag.endswith("g") and outer.attrib == {}
    first, inner = list(outer)
    assert first.tag.endswith("path")
    assert inner.attrib["transform"] == "matrix(2.000,0.000,0.000,2.000,5.000,6.000)"
    assert inner.attrib["opacity"] == "0.500"


def test_rect_clip_is_traced_from_x_y_w_h():
    s = q.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(10, 20, -5, 30))
    s.end_group()
    assert clip_ops(parse(s)) == [
        ("M", (10, 20)), ("L", (5, 20)), ("L", (5, 50)), ("L", (10, 50)), ("Z", ()),
    ]


@pytest.mark.parametrize("r, arcs", [(100, 4), (300, 5), (1000, 6), (-100, 4), (1e9, 54)])
def test_circle_clip_subdivision(r, arcs):
    s = q.Scene(100, 100)
    # shrunk onto the page, so the SVG writer has nothing far away to cut
    s.begin_group(1e-9, 0, 0, 1e-9, 0, 0, clip=(0, 0, 1, 1), clip_circle=(50, 40, r))
    s.end_group()
    ops = clip_ops(parse(s))
    assert [op for op, _ in ops] == ["M"] + ["C"] * arcs + ["Z"]
    assert ops[0][1] == (50 + r, 40)
    # every arc ends on the circle and the last one closes exactly
    for _, nums in ops[1:-1]:
        ex, ey = nums[4], nums[5]
        assert math.hypot(ex - 50, ey - 40) == pytest.approx(abs(r), rel=1e-6, abs=2e-3)
    assert ops[-2][1][4:] == (50 + r, 40)


def test_circle_clip_with_nan_and_infinite_radius():
    s = q.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(0, 0, float("nan")))
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(0, 0, float("inf")))
    s.end_group()
    # the export does not hang on them (an infinite radius is capped instead of
    # asking for billions of arcs), and as the raster renderer, SVG clips nothing with them
    root = parse(s)
    assert defs(root) == [] and [g.attrib for g in body(root)] == [{}, {}]


def test_clip_none_is_the_same_as_omitted():
    a, b = q.Scene(10, 10), q.Scene(10, 10)
    a.begin_group(1, 0, 0, 1, 0, 0, clip=None, clip_circle=None)
    b.begin_group(1, 0, 0, 1, 0, 0)
    for s in (a, b):
        s.add_path([(0, 0)])
        s.end_group()
    assert a.to_svg() == b.to_svg()


# ------------------------------------------------------------------ add_path


@pytest.mark.parametrize(
    "points, close, expected",
    [
        ([(1, 2)], True, [("M", (1, 2)), ("Z", ())]),
        ([], True, []),
        ([(0, 0), (3, 4), (5, 6)], False, [("M", (0, 0)), ("L", (3, 4)), ("L", (5, 6))]),
    ],
)
def test_add_path_elements(points, close, expected):
    s = q.Scene(10, 10)
    s.add_path(points, fill_color=RED, close=close)
    assert ops_of(s) == expected


@pytest.mark.parametrize(
    "kwargs, attrs, absent",
    [
        ({"cap": "Round", "join": ""}, {"stroke-linejoin": "round"}, ["stroke-linecap"]),
        ({"cap": "round", "join": "miter"}, {"stroke-linecap": "round"}, ["stroke-linejoin"]),
        ({"cap": "square", "join": "bevel"}, {"stroke-linecap": "square", "stroke-linejoin": "bevel"}, []),
        ({"dash": [4.0]}, {}, ["stroke-dasharray"]),
        ({"dash": []}, {}, ["stroke-dasharray"]),
        ({"dash": [4.0, 2.0]}, {"stroke-dasharray": "4.000,2.000"}, []),
        ({"dash": (5, 2.5, 1)}, {"stroke-dasharray": "5.000,2.500,1.000"}, []),
    ],
)
def test_add_path_stroke_styles(kwargs, attrs, absent):
    s = q.Scene(10, 10)
    s.add_path([(0, 0), (1, 1)], stroke_color=(31, 119, 180, 128), stroke_width=1.5, **kwargs)
    p = only_path(s)
    assert p.attrib["stroke"] == "#1f77b4"
    assert p.attrib["stroke-width"] == "1.500"
    assert p.attrib["stroke-opacity"] == "0.502"
    for k, v in attrs.items():
        assert p.attrib[k] == v
    for k in absent:
        assert k not in p.attrib


def test_add_path_without_stroke_color_ignores_stroke_options():
    s = q.Scene(10, 10)
    s.add_path([(0, 0), (1, 1)], stroke_width=7, dash=[1, 1], cap="round", fill_rule="evenodd")
    p = only_path(s)
    assert p.attrib["stroke"] == "none" and p.attrib["fill"] == "none"
    assert p.attrib["fill-rule"] == "evenodd"
    assert "stroke-dasharray" not in p.attrib


@pytest.mark.parametrize("rule, evenodd", [("evenodd", True), ("EvenOdd", False), ("nonzero", False), ("x", False)])
def test_fill_rule_strings(rule, evenodd):
    s = q.Scene(10, 10)
    s.add_path([(0, 0), (1, 1)], fill_color=RED, fill_rule=rule)
    assert ("fill-rule" in only_path(s).attrib) == evenodd


def test_non_finite_points_leave_their_path_out_of_the_svg():
    s = q.Scene(10, 10)
    s.add_path([(float("nan"), 1), (float("inf"), -float("inf"))], stroke_color=BLACK)
    s.add_path([(1, 1), (2, 2)], stroke_color=BLACK)
    assert only_path(s).attrib["d"] == "M1.000 1.000 L2.000 2.000"


# ------------------------------------------------------------------ add_image


def rgba_2x2():
    # pixels p00 p01 / p10 p11 with distinct colours
    return bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 9, 9, 9, 255])


def image_rows(scene):
    (img,) = parse(scene).iter("{%s}image" % NS["svg"])
    w, h, data = image_pixels(img)
    px = [tuple(data[i : i + 4]) for i in range(0, len(data), 4)]
    return img, [px[r * w : (r + 1) * w] for r in range(h)]


R, G, B, K = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255), (9, 9, 9, 255)


@pytest.mark.parametrize(
    "flip_x, flip_y, rows",
    [
        (False, False, [[R, G], [B, K]]),
        (False, True, [[B, K], [R, G]]),
        (True, False, [[G, R], [K, B]]),
        (True, True, [[K, B], [G, R]]),
    ],
)
def test_add_image_flips(flip_x, flip_y, rows):
    s = q.Scene(10, 10)
    # 2 px at 2 pt each way and dpi 72: embedded at its own size
    s.add_image(rgba_2x2(), 2, 2, 0, 0, 2, 2, flip_x=flip_x, flip_y=flip_y)
    _, got = image_rows(s)
    assert got == rows


@pytest.mark.parametrize("flip", [{}, {"flip_y": True}, {"flip_x": True}])
def test_image_whose_byte_count_passes_2_to_the_64_is_never_drawable(flip):
    # 2**31 x 2**31 px x 4 bytes wraps to 0 in 64 bits, the length of the empty buffer
    s = q.Scene(10, 10)
    s.add_image(b"", 2**31, 2**31, 0, 0, 5, 5, **flip)
    s.add_image(b"", 2**31, 2**31, 0, 0, float("nan"), 5, **flip)
    blank = q.Scene(10, 10)
    assert s.to_png() == blank.to_png()
    assert s.to_svg() == blank.to_svg()
    assert len(s.to_pdf()) > 0


@pytest.mark.parametrize("width, height", [(0, 2**32 - 1), (2**32 - 1, 0)])
def test_flipping_an_image_without_pixels_is_immediate(width, height):
    s = q.Scene(10, 10)
    s.add_image(b"", width, height, 0, 0, 1, 1, flip_x=True, flip_y=True)
    assert s.to_svg() == q.Scene(10, 10).to_svg()


def test_add_image_flip_drops_extra_bytes_and_keeps_short_buffers():
    s = q.Scene(10, 10)
    s.add_image(rgba_2x2() + b"\x01\x02\x03\x04", 2, 2, 0, 0, 2, 2, flip_y=True)
    _, got = image_rows(s)
    assert got == [[B, K], [R, G]]
    short = q.Scene(10, 10)
    short.add_image(rgba_2x2()[:12], 2, 2, 0, 0, 2, 2, flip_y=True)  # kept as given, not drawable
    short.to_svg()


@pytest.mark.parametrize(
    "x, y, w, h, expected",
    [
        (5, 6, -10, 4, ("-5.000", "6.000", "10.000", "4.000")),
        (5, 6, 3, -4, ("5.000", "2.000", "3.000", "4.000")),
    ],
)
def test_add_image_rectangle_is_normalised(x, y, w, h, expected):
    s = q.Scene(10, 10)
    s.add_image(rgba_2x2(), 2, 2, x, y, w, h, flip_x=False)
    img, rows = image_rows(s)
    assert (img.attrib["x"], img.attrib["y"], img.attrib["width"], img.attrib["height"]) == expected


def test_add_image_accepts_bytearray_and_int_sequences():
    for buf in (bytearray(rgba_2x2()), list(rgba_2x2())):
        s = q.Scene(10, 10)
        s.add_image(buf, 2, 2, 0, 0, 2, 2)
        assert image_rows(s)[1] == [[R, G], [B, K]]
    with pytest.raises(OverflowError):
        q.Scene(1, 1).add_image([300, 0, 0, 0], 1, 1, 0, 0, 1, 1)


# ------------------------------------------------------------------ add_line_xform


def line_ops(xs, ys, **kw):
    s = q.Scene(100, 100)
    args = kw.pop("coef", IDENT)
    s.add_line_xform(xs, ys, *args, BLACK, **kw)
    d = only_path(s).attrib["d"]
    return path_ops(d)


def test_line_breaks_at_non_finite_points():
    assert line_ops([0, 1, 2, 3], [0, float("nan"), 2, 3]) == [("M", (0, 0)), ("M", (2, 2)), ("L", (3, 3))]


def test_line_log_axis_drops_non_positive_data():
    ops = line_ops([-1, 0, 1, 10], [0, 1, 2, 3], x_scale="log", coef=(10, 5, 1, 0))
    assert ops == [("M", (5, 2)), ("L", (15, 3))]


@pytest.mark.parametrize(
    "pts, expected",
    [
        ([(i, 0) for i in range(100)], [(0, 0), (99, 0)]),
        ([(i, i % 2) for i in range(8)], [(i, i % 2) for i in range(8)]),
        ([(0, 0), (1, 0), (2, 0.05), (3, 0), (4, 0.3), (5, 0)], [(0, 0), (3, 0), (4, 0.3), (5, 0)]),
        # out and back inside the corridor: the far end stays
        ([(0, 0), (5, 0), (10, 0), (5, 0), (0, 0)], [(0, 0), (10, 0), (0, 0)]),
        ([(0, 0), (5, 0), (10, 0), (5, 0), (8, 0)], [(0, 0), (10, 0), (8, 0)]),
        ([(0, 0), (5, 0), (10, 0), (5, 0), (30, 0)], [(0, 0), (30, 0)]),
        ([(0, 0), (5, 0), (10, 0), (5, 0), (5, 20)], [(0, 0), (10, 0), (5, 0), (5, 20)]),
        ([(0, 0), (0.05, 0), (0.01, 0.02)], [(0, 0), (0.01, 0.02)]),
    ],
)
def test_run_simplification(pts, expected):
    xs, ys = zip(*pts)
    ops = line_ops(xs, ys)
    assert [nums for _, nums in ops] == [tuple(map(float, p)) for p in expected]
    assert [op for op, _ in ops] == ["M"] + ["L"] * (len(expected) - 1)


@pytest.mark.parametrize("kw", [{"simplify": False}, {"simplify_threshold": 0.0}, {"simplify_threshold": -1.0}])
def test_simplification_off_keeps_every_point(kw):
    xs = list(range(50))
    assert len(line_ops(xs, [0] * 50, **kw)) == 50


def test_simplified_polyline_stays_within_the_threshold():
    rng = np.random.default_rng(1)
    xs = np.arange(5000, dtype=float) * 0.01
    ys = np.cumsum(rng.normal(0, 0.02, 5000))
    ops = line_ops(xs, ys, simplify_threshold=0.1)
    kept = np.array([nums for _, nums in ops])
    assert 2 <= len(kept) < len(xs) // 2
    assert tuple(kept[0]) == (0.0, round(ys[0], 3)) or kept[0][0] == 0.0
    # every dropped point lies close to the kept polyline segment that spans it
    seg = np.searchsorted(kept[:, 0], xs, side="right") - 1
    seg = np.clip(seg, 0, len(kept) - 2)
    a, b = kept[seg], kept[seg + 1]
    t = np.clip((xs - a[:, 0]) / np.where(b[:, 0] > a[:, 0], b[:, 0] - a[:, 0], 1), 0, 1)
    interp = a[:, 1] + t * (b[:, 1] - a[:, 1])
    assert np.max(np.abs(interp - ys)) < 0.25


@pytest.mark.parametrize("step, tau", [(0.3, 0.5), (2.0, 0.5), (0.05, 0.5), (0.3, 2.0)])
def test_every_dropped_point_stays_within_the_threshold(step, tau):
    # a dense noisy line, mostly up and down within each x step: runs go out
    # and come back along the direction many times
    rng = np.random.default_rng(7)
    n = 18000
    xs = np.arange(n) * 0.005
    ys = np.cumsum(rng.normal(0, step, n))
    ys = 5 + (ys - ys.min()) * (90 / (ys.max() - ys.min()))
    kept = np.array([nums for _, nums in line_ops(xs, ys, simplify_threshold=tau)])
    assert len(kept) < n // 2
    # kept points are input points, in order (x is distinct to three decimals)
    idx = np.searchsorted(np.round(xs, 3), kept[:, 0])
    assert np.all(np.diff(idx) > 0)
    pts = np.stack([xs, ys], axis=1)
    seg = np.clip(np.searchsorted(idx, np.arange(n), side="right") - 1, 0, len(kept) - 2)
    best = np.full(n, np.inf)
    for shift in (-1, 0, 1):  # a point may be covered by the segment before its own
        j = np.clip(seg + shift, 0, len(kept) - 2)
        a, b = kept[j], kept[j + 1]
        ab = b - a
        t = np.clip(((pts - a) * ab).sum(1) / np.maximum((ab * ab).sum(1), 1e-300), 0, 1)
        best = np.minimum(best, np.hypot(*(a + t[:, None] * ab - pts).T))
    assert best.max() <= tau + 0.002  # the SVG's three decimals


def test_line_uses_the_shorter_array_and_appends_empty_paths():
    assert line_ops([0, 1, 2], [0, 1]) == [("M", (0, 0)), ("L", (1, 1))]
    s = q.Scene(10, 10)
    s.add_line_xform([], [], *IDENT, BLACK)
    assert only_path(s).attrib["d"] == ""


def test_line_stroke_defaults():
    s = q.Scene(10, 10)
    s.add_line_xform([0, 1], [0, 1], *IDENT, (31, 119, 180, 255), 1.5)
    p = only_path(s)
    assert p.attrib["fill"] == "none"
    assert (p.attrib["stroke"], p.attrib["stroke-width"]) == ("#1f77b4", "1.500")
    assert p.attrib["stroke-linecap"] == "round" and p.attrib["stroke-linejoin"] == "round"


@pytest.mark.parametrize(
    "scale, v, expected",
    [
        ("symlog:10", 10, 11.11111111111111),
        ("symlog:10", 100, 21.11111111111111),
        ("symlog:1", 1000, 4.111111111111111),
        ("symlog", 1000, 4.111111111111111),
        ("symlog:-1", 1000, 4.111111111111111),
        ("symlog:abc", 1000, 4.111111111111111),
        ("symlog:1e1", 100, 21.11111111111111),
        ("symlog: 10", 1000, 4.111111111111111),
        ("symlog:0x10", 1000, 4.111111111111111),
        ("symlog:inf", 1000, 4.111111111111111),
        ("symlog", -0.5, -0.5555555555555556),
        ("log", 100, 2.0),
        ("logit", 0.5, 0.0),
        ("logit", 0.9, math.log10(9)),
        ("Log", 100, 100.0),
        ("symlog :2", 100, 100.0),
        ("", 7, 7.0),
    ],
)
def test_axis_scales(scale, v, expected):
    # a large coefficient makes the scaled value visible through three decimals
    ops = line_ops([v, v], [0, 0], x_scale=scale, coef=(1000, 0, 1, 0), simplify=False)
    assert ops[0][1][0] == pytest.approx(expected * 1000, abs=1e-3)


@pytest.mark.parametrize(
    "scale, bad, good, x",
    [("log", 0, 10, 1.0), ("log", -1, 100, 2.0), ("logit", 0, 0.5, 0.0), ("logit", 1, 0.5, 0.0), ("logit", 2, 0.5, 0.0)],
)
def test_out_of_domain_values_are_dropped(scale, bad, good, x):
    assert line_ops([bad, good], [5, 5], x_scale=scale) == [("M", (x, 5.0))]


# ------------------------------------------------------------------ add_band_xform


def band(seq, lo, hi, **kw):
    s = q.Scene(100, 100)
    s.add_band_xform(seq, lo, hi, *kw.pop("coef", IDENT), RED, **kw)
    return s


def test_band_polygon():
    p = only_path(band([0, 1], [0, 0], [1, 1]))
    assert path_ops(p.attrib["d"]) == [("M", (0, 0)), ("L", (1, 0)), ("L", (1, 1)), ("L", (0, 1)), ("Z", ())]
    assert p.attrib["fill"] == "#ff0000" and p.attrib["stroke"] == "none"


def test_band_swapped_axes():
    ops = path_ops(only_path(band([0, 1], [0, 0], [2, 2], swap_axes=True, coef=(1, 10, 1, 0))).attrib["d"])
    assert ops == [("M", (10, 0)), ("L", (10, 1)), ("L", (12, 1)), ("L", (12, 0)), ("Z", ())]


def test_band_skips_non_finite_vertices_and_closes():
    ops = path_ops(only_path(band([0, 1, 2], [0, 0, 0], [1, float("nan"), 1])).attrib["d"])
    assert [nums for _, nums in ops[:-1]] == [(0, 0), (1, 0), (2, 0), (2, 1), (0, 1)]
    assert ops[-1] == ("Z", ())


@pytest.mark.parametrize(
    "seq, lo, hi", [([0], [0], [1]), ([0, 1], [0, float("nan")], [float("nan"), 1]), ([], [], [])]
)
def test_degenerate_bands_add_nothing(seq, lo, hi):
    assert paths(parse(band(seq, lo, hi))) == []


# ------------------------------------------------------------------ markers


def markers(colored=False, **kw):
    s = q.Scene(100, 100)
    xs = kw.pop("xs", [1, 2])
    ys = kw.pop("ys", [3, 4])
    coef = kw.pop("coef", IDENT)
    marker = kw.pop("marker", "o")
    diameter = kw.pop("diameter", 10)
    if colored:
        s.add_markers_xform_colored(xs, ys, *coef, marker, diameter, kw.pop("colors"), **kw)
    else:
        s.add_markers_xform(xs, ys, *coef, marker, diameter, kw.pop("fill_color", RED), **kw)
    root = parse(s)
    shapes = [el for el in defs(root) if el.tag.endswith("path")]
    groups = [el for el in body(root)]
    return shapes, groups


@pytest.mark.parametrize(
    "code, expected",
    [
        ("s", [("M", (-5, -5)), ("L", (5, -5)), ("L", (5, 5)), ("L", (-5, 5)), ("Z", ())]),
        ("D", [("M", (0, -5)), ("L", (4, 0)), ("L", (0, 5)), ("L", (-4, 0)), ("Z", ())]),
        ("^", [("M", (0, -5)), ("L", (4.75, 4)), ("L", (-4.75, 4)), ("Z", ())]),
        ("v", [("M", (0, 5)), ("L", (-4.75, -4)), ("L", (4.75, -4)), ("Z", ())]),
        ("+", [("M", (-5, 0)), ("L", (5, 0)), ("M", (0, -5)), ("L", (0, 5))]),
        ("x", [("M", (-5, -5)), ("L", (5, 5)), ("M", (-5, 5)), ("L", (5, -5))]),
    ],
)
def test_marker_shapes(code, expected):
    shapes, _ = markers(marker=code)
    assert path_ops(shapes[0].attrib["d"]) == expected


@pytest.mark.parametrize("code", ["o", ".", "d", "<", "", "ss", "S"])
def test_unknown_codes_draw_circles(code):
    shapes, _ = markers(marker=code)
    ops = path_ops(shapes[0].attrib["d"])
    assert [op for op, _ in ops] == ["M", "C", "C", "C", "C", "Z"]
    assert ops[0][1] == (5, 0)


def test_large_marker_circle_uses_more_arcs():
    shapes, _ = markers(diameter=2 * 1100)
    assert [op for op, _ in path_ops(shapes[0].attrib["d"])].count("C") == 5


def test_marker_centres_and_paint():
    shapes, (g,) = markers(xs=[1, float("nan"), 3], ys=[1, 2, 3], coef=(2, 1, 1, 0), edge_color=BLUE, edge_width=0.5)
    assert g.attrib["fill"] == "#ff0000"
    assert (g.attrib["stroke"], g.attrib["stroke-width"]) == ("#0000ff", "0.500")
    uses = [(u.attrib["x"], u.attrib["y"]) for u in g]
    assert uses == [("3.000", "1.000"), ("7.000", "3.000")]


@pytest.mark.parametrize(
    "kw, stroke, width",
    [
        ({"edge_width": 0.5}, "#ff0000", "1.000"),
        ({"edge_color": BLUE, "edge_width": 3}, "#0000ff", "3.000"),
        ({"edge_width": float("nan")}, "#ff0000", "1.000"),
    ],
)
def test_line_markers_are_stroked(kw, stroke, width):
    _, (g,) = markers(marker="+", **kw)
    assert g.attrib["fill"] == "none"
    assert (g.attrib["stroke"], g.attrib["stroke-width"]) == (stroke, width)


def test_markers_with_no_surviving_centre_write_nothing_but_build_the_node():
    shapes, groups = markers(xs=[-1, 0], ys=[1, 1], x_scale="log")
    assert groups == [] and shapes == []


def test_colored_markers_keep_colours_parallel_to_points():
    A, Bc, C = (10, 20, 30, 255), (40, 50, 60, 255), (70, 80, 90, 128)
    _, (g,) = markers(True, xs=[1, 2, 3], ys=[1, float("nan"), 3], colors=[A, Bc, C])
    assert g.attrib["fill"] == "#0a141e"
    uses = [(u.attrib["x"], u.attrib["fill"], u.attrib.get("fill-opacity")) for u in g]
    assert uses == [("1.000", "#0a141e", None), ("3.000", "#46505a", "0.502")]


def test_colored_markers_use_only_as_many_points_as_colours():
    _, (g,) = markers(True, xs=[1, 2, 3], ys=[1, 2, 3], colors=[RED])
    assert len(list(g)) == 1


@pytest.mark.parametrize("code", ["+", "x"])
def test_colored_line_markers_without_edge_fill_the_outline_of_their_stroke(code):
    shapes, (g,) = markers(True, marker=code, diameter=10, colors=[RED, BLUE], edge_width=0.2)
    ops = path_ops(shapes[0].attrib["d"])
    # two closed bars of width max(edge_width, 1)
    assert [op for op, _ in ops] == ["M", "L", "L", "L", "Z"] * 2
    assert g.attrib["fill"] == "#ff0000" and g.attrib["stroke"] == "none"
    pts = np.array([nums for op, nums in ops if nums])
    widths = [np.linalg.norm(pts[i + 3] - pts[i]) for i in (0, 4)]
    assert widths == pytest.approx([1.0, 1.0], abs=2e-3)


def test_colored_line_markers_with_edge_keep_the_open_outline():
    shapes, (g,) = markers(True, marker="+", colors=[RED], edge_color=BLUE)
    assert [op for op, _ in path_ops(shapes[0].attrib["d"])] == ["M", "L", "M", "L"]
    assert g.attrib["stroke"] == "#0000ff"


def test_colors_must_be_a_sequence_of_tuples():
    s = q.Scene(10, 10)
    with pytest.raises(TypeError, match="^argument 'colors': "):
        s.add_markers_xform_colored([1], [1], *IDENT, "o", 5, "red")
    with pytest.raises(ValueError, match="expected tuple of length 4"):
        s.add_markers_xform_colored([1], [1], *IDENT, "o", 5, [(1, 2, 3)])


# ------------------------------------------------------------------ colormapped images


def ramp_lut():
    return bytes(v for i in range(256) for v in (i, 255 - i, 0, 255))


def cmap_rows(values, w, h, **kw):
    s = q.Scene(100, 100)
    s.add_colormapped_image(values, w, h, kw.pop("vmin", 0), kw.pop("vmax", 3), kw.pop("lut", ramp_lut()),
                            kw.pop("origin_upper", True), 0, 0, w, h, **kw)
    return image_rows(s)[1]


def px(k, a=255):
    return (k, 255 - k, 0, a)


@pytest.mark.parametrize(
    "kw, rows",
    [
        ({}, [[px(0), px(85)], [px(170), px(255)]]),
        ({"origin_upper": False}, [[px(170), px(255)], [px(0), px(85)]]),
        ({"flip_x": True}, [[px(85), px(0)], [px(255), px(170)]]),
    ],
)
def test_colormapped_orientation(kw, rows):
    assert cmap_rows([0, 1, 2, 3], 2, 2, **kw) == rows


def test_colormapped_missing_data_is_transparent():
    rows = cmap_rows([float("nan"), 0, 1, 3], 2, 2, norm="log", vmin=1, vmax=3)
    assert rows[0] == [(0, 0, 0, 0), (0, 0, 0, 0)]
    assert rows[1] == [px(0), px(255)]


def test_colormapped_equal_limits_and_log_with_zero_vmin():
    assert cmap_rows([5, 5.5, 6, 4], 4, 1, vmin=5, vmax=5)[0] == [px(0), px(128), px(255), px(0)]
    assert cmap_rows([1, 10], 2, 1, norm="log", vmin=0, vmax=10)[0] == [px(0), px(0)]


def test_colormapped_negative_width_does_not_mirror():
    s = q.Scene(100, 100)
    s.add_colormapped_image([0, 3], 2, 1, 0, 3, ramp_lut(), True, 10, 0, -2, 1)
    img, rows = image_rows(s)
    assert img.attrib["x"] == "8.000"
    assert rows == [[px(0), px(255)]]


def test_colormapped_short_inputs_raise_value_errors_and_change_nothing():
    s = q.Scene(10, 10)
    with pytest.raises(ValueError, match="argument 'values' holds 3 values"):
        s.add_colormapped_image([0, 1, 2], 2, 2, 0, 3, ramp_lut(), True, 0, 0, 2, 2)
    with pytest.raises(ValueError, match="lookup table of 1020 bytes has no entry 255; argument 'lut'"):
        s.add_colormapped_image([0, 3], 2, 1, 0, 3, ramp_lut()[:1020], True, 0, 0, 2, 1)
    # a table long enough for the entries in use is fine
    s2 = q.Scene(10, 10)
    s2.add_colormapped_image([0, 0], 2, 1, 0, 3, ramp_lut()[:4], True, 0, 0, 2, 1)
    assert body(parse(s)) == []


def test_colormapped_refuses_absurd_sizes_before_allocating():
    s = q.Scene(10, 10)
    with pytest.raises(MemoryError) as exc:
        s.add_colormapped_image([0.0], 100000, 100000, 0, 1, ramp_lut(), True, 0, 0, 1, 1)
    assert str(exc.value) == (
        "add_colormapped_image would allocate 100000 x 100000 px (40.0 GB, limit 4 GB); "
        "reduce the resolution or the bin count"
    )


def test_a_million_nested_groups_export_and_free():
    # In a child process, so a stack overflow fails this test instead of killing the run.
    import subprocess
    import sys

    code = (
        "import _quillmar_core as q\n"
        "s = q.Scene(10, 10)\n"
        "for _ in range(1_000_000): s.begin_group(1, 0, 0, 1, 0, 0)\n"
        "s.add_path([(0, 0), (5, 5)], stroke_color=(0, 0, 0, 255))\n"
        "for _ in range(1_000_000): s.end_group()\n"
        "assert s.to_svg().count('<g>') == 1_000_000\n"
        "del s\n"
        "t = q.Scene(10, 10)\n"  # open groups left on the stack are freed too
        "for _ in range(1_000_000): t.begin_group(1, 0, 0, 1, 0, 0)\n"
        "del t\n"
        "print('freed')\n"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == "freed"
