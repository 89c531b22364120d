"""Text in the scene: measuring, vertical metrics, missing glyphs, shaping with
per-character fallback into runs, and text in the SVG and PNG exports.

The faces come from this host; every expectation is computed from the very font
bytes the module used (read back from body_font_bytes() or the SVG @font-face
data) so the tests hold whichever faces the host resolves."""

import base64
import io
import math
import re
import struct
import xml.etree.ElementTree as ET

import pytest
from fontTools.ttLib import TTFont

import _quillmar_core as qm

SVG = "{http://www.w3.org/2000/svg}"
BLACK = (0, 0, 0, 255)
FORALL = "\u2200"  # in both math faces, never in Liberation Sans
NOFACE = "\U000f0000"  # private use: no face of this module or of the host draws it


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


# ---------------------------------------------------------------- reading fonts back


def font_of(data):
    return TTFont(io.BytesIO(data), lazy=True)


def ps_name(font):
    return font["name"].getDebugName(6)


def advance(font, ch, size):
    """Advance of one character in points, as the shaper scales it (f32)."""
    gname = font.getBestCmap().get(ord(ch), ".notdef")
    return f32(font["hmtx"][gname][0] * f32(size / font["head"].unitsPerEm))


def svg_runs(scene):
    """Each drawn glyph run as (family, font bytes, xs, ys, text, size)."""
    doc = scene.to_svg()
    fonts = {
        fam: base64.b64decode(data)
        for fam, data in re.findall(
            r"font-family:'(QuillmarFont\d+)';src:url\(data:font/\w+;base64,([A-Za-z0-9+/=]*)\)", doc
        )
    }
    runs = []
    for el in ET.fromstring(doc).iter(SVG + "text"):
        fam = re.match(r"'(QuillmarFont\d+)'", el.attrib["font-family"]).group(1)
        xs = [float(v) for v in el.attrib["x"].split()]
        ys = [float(v) for v in el.attrib["y"].split()]
        runs.append((fam, fonts[fam], xs, ys, el.text or "", float(el.attrib["font-size"])))
    return runs, doc


@pytest.fixture(autouse=True)
def default_fonts():
    """Every test starts and ends with the default font settings."""
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")
    yield
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")


@pytest.fixture(scope="module")
def body():
    return font_of(qm.body_font_bytes())


# ---------------------------------------------------------------- measure_text


@pytest.mark.parametrize("text", ["Hill", "1234567890", "i.i,i", "x y"])
@pytest.mark.parametrize("size", [10.0, 7.3, 100])
def test_measure_text_sums_advances(body, text, size):
    # strings without kerning pairs: the width is the plain sum of advances
    expected = -0.0
    for ch in text:
        expected = f32(expected + advance(body, ch, size))
    assert qm.Scene(10, 10).measure_text(text, size) == pytest.approx(expected, abs=1e-4)


def test_measure_text_applies_kerning(body):
    s = qm.Scene(10, 10)
    plain = advance(body, "A", 50) + advance(body, "V", 50)
    assert s.measure_text("AV", 50) < plain - 0.5
    assert s.measure_text("AV", 50) == s.measure_text("AV", 50)


def test_measure_empty_text_is_negative_zero():
    w = qm.Scene(10, 10).measure_text("", 12)
    assert w == 0.0 and math.copysign(1.0, w) == -1.0


def test_measure_text_is_linear_in_size():
    s = qm.Scene(10, 10)
    assert s.measure_text("Hello", 20) == pytest.approx(2 * s.measure_text("Hello", 10), rel=1e-6)
    assert s.measure_text("Hello", -10) == pytest.approx(-s.measure_text("Hello", 10), rel=1e-6)


def test_measure_text_counts_missing_characters_as_notdef(body):
    # no fallback when measuring: the body face's .notdef advance stands in
    s = qm.Scene(10, 10)
    w = s.measure_text("a" + NOFACE, 10)
    assert w == pytest.approx(advance(body, "a", 10) + advance(body, NOFACE, 10), abs=1e-4)


def test_measure_differs_from_drawn_width_when_fallback_is_used(body):
    s = qm.Scene(100, 100)
    text = "a" + FORALL + "b"
    s.add_text(0, 50, text, 10)
    runs, _ = svg_runs(s)
    (_, fb_bytes, fb_xs, _, fb_text, _) = runs[1]
    assert fb_text == FORALL
    drawn = runs[2][2][0] + advance(body, "b", 10)  # x of "b" plus its advance
    assert drawn == pytest.approx(
        advance(body, "a", 10) + advance(font_of(fb_bytes), FORALL, 10) + advance(body, "b", 10), abs=2e-3
    )
    assert abs(s.measure_text(text, 10) - drawn) > 1e-3


# ---------------------------------------------------------------- vertical metrics


def raw_metrics(font):
    """ascender, descender, line gap by the usual OpenType rule, in font units."""
    os2 = font["OS/2"] if "OS/2" in font else None
    hhea = font["hhea"]
    if os2 is not None and os2.fsSelection & (1 << 7):
        return os2.sTypoAscender, os2.sTypoDescender, os2.sTypoLineGap
    asc, desc, gap = hhea.ascent, hhea.descent, hhea.lineGap
    if os2 is not None:
        asc = asc or os2.sTypoAscender or os2.usWinAscent
        desc = desc or os2.sTypoDescender or -os2.usWinDescent
        gap = gap or os2.sTypoLineGap
    return asc, desc, gap


@pytest.mark.parametrize("size", [10.0, 13.5, 0.5])
def test_font_vmetrics_of_body_face(body, size):
    upem = body["head"].unitsPerEm
    scale = f32(size / upem)
    asc, desc, gap = raw_metrics(body)
    got = qm.Scene(10, 10).font_vmetrics(size)
    assert got == pytest.approx((f32(asc * scale), f32(-desc * scale), f32(gap * scale)), rel=1e-6)
    assert got[0] > 0 and got[1] > 0


@pytest.mark.parametrize("size", [10.0, 27.0])
def test_text_decorations_of_body_face(body, size):
    scale = f32(size / body["head"].unitsPerEm)
    post, os2 = body["post"], body["OS/2"]
    got = qm.Scene(10, 10).text_decorations(size)
    assert got == pytest.approx(
        (
            -post.underlinePosition * scale,
            post.underlineThickness * scale,
            -os2.yStrikeoutPosition * scale,
            os2.yStrikeoutSize * scale,
        ),
        rel=1e-6,
    )


@pytest.mark.parametrize("font", ["body", "body-bold", "body-italic", "body-bolditalic", "math"])
def test_decoration_offsets_are_baseline_relative(font):
    under, uthick, strike, sthick = qm.Scene(10, 10).text_decorations(10, font)
    assert under > 0 and strike < 0 and uthick > 0 and sthick > 0


def test_math_face_metrics_use_typo_values():
    # Fira Math sets USE_TYPO_METRICS: 800 / -200 / 90 at 1000 units per em
    assert qm.Scene(10, 10).font_vmetrics(10, "math") == pytest.approx((8.0, 2.0, 0.9), rel=1e-6)
    qm.set_mathtext_fontset("stix")
    assert qm.Scene(10, 10).font_vmetrics(10, "math") == pytest.approx((7.62, 2.38, 2.5), rel=1e-6)


def test_metrics_scale_with_size_and_mirror_for_negative_size():
    s = qm.Scene(10, 10)
    base = s.font_vmetrics(10)
    assert s.font_vmetrics(20) == pytest.approx(tuple(2 * v for v in base), rel=1e-6)
    assert s.font_vmetrics(-10) == pytest.approx(tuple(-v for v in base), rel=1e-6)
    assert all(v == 0 for v in s.font_vmetrics(0)) and all(v == 0 for v in s.text_decorations(0))


# ---------------------------------------------------------------- missing_glyphs

WHITE = ["\t", "\n", "\r", " ", "\x00", "\x1f", "\x7f", "\x85", "\x9f", "\u00a0", "\u1680",
         "\u2000", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]  # fmt: skip


@pytest.mark.parametrize("ch", WHITE)
def test_white_space_and_controls_are_never_missing(ch):
    s = qm.Scene(10, 10)
    assert s.missing_glyphs(ch * 3) == []
    assert s.missing_glyphs(f"a{ch}b", font="math") == []


def test_missing_characters_reported_once_in_order():
    s = qm.Scene(10, 10)
    text = f"{NOFACE}a\U000f0001{NOFACE} \U000f0001\U000f0002"
    assert s.missing_glyphs(text) == [NOFACE, "\U000f0001", "\U000f0002"]


def test_characters_covered_by_a_fallback_are_not_missing():
    s = qm.Scene(10, 10)
    assert s.missing_glyphs(FORALL * 2) == []
    assert s.missing_glyphs("x" + FORALL + NOFACE) == [NOFACE]


def test_missing_glyphs_of_math_face():
    s = qm.Scene(10, 10)
    assert s.missing_glyphs("\u222b" + NOFACE, font="math") == [NOFACE]


# ---------------------------------------------------------------- add_text


def test_add_text_covered_by_body_is_one_run(body):
    s = qm.Scene(200, 50)
    s.add_text(12.5, 30.25, "Hill 42", 10)
    runs, _ = svg_runs(s)
    assert len(runs) == 1
    fam, data, xs, ys, text, size = runs[0]
    assert data == qm.body_font_bytes() and text == "Hill 42" and size == 10
    assert len(xs) == 7 and ys == [30.25] * 7
    pen = 0.0
    for x, ch in zip(xs, text):
        assert x == pytest.approx(12.5 + pen, abs=1e-3)
        pen = f32(pen + advance(body, ch, 10))


def test_fallback_splits_into_runs_with_continuing_positions(body):
    s = qm.Scene(200, 50)
    x0 = 3.0
    s.add_text(x0, 20, "ab" + FORALL + "cd", 10)
    runs, _ = svg_runs(s)
    assert [r[4] for r in runs] == ["ab", FORALL, "cd"]
    assert runs[0][1] == runs[2][1] == qm.body_font_bytes()
    fallback = font_of(runs[1][1])
    assert ord(FORALL) in fallback.getBestCmap() and runs[1][0] != runs[0][0]
    first = advance(body, "a", 10) + advance(body, "b", 10)
    assert runs[1][2][0] == pytest.approx(x0 + first, abs=1e-3)
    assert runs[2][2][0] == pytest.approx(x0 + first + advance(fallback, FORALL, 10), abs=1e-3)
    # the run after a cut is shaped on its own: "c" then "d" at its own advance
    assert runs[2][2][1] - runs[2][2][0] == pytest.approx(advance(body, "c", 10), abs=2e-3)


def test_white_space_stays_with_the_run_before_it():
    s = qm.Scene(200, 50)
    s.add_text(0, 20, "a " + FORALL + " b", 10)
    runs, _ = svg_runs(s)
    assert [r[4] for r in runs] == ["a ", FORALL + " ", "b"]


def test_leading_white_space_goes_with_the_primary_face():
    s = qm.Scene(200, 50)
    s.add_text(0, 20, "  " + FORALL, 10)
    runs, _ = svg_runs(s)
    assert [r[4] for r in runs] == ["  ", FORALL]


def test_uncovered_character_stays_in_the_primary_run(body):
    s = qm.Scene(200, 50)
    s.add_text(0, 20, "a" + NOFACE + "b", 10)
    runs, _ = svg_runs(s)
    assert len(runs) == 1 and runs[0][4] == "a" + NOFACE + "b"
    # drawn with the primary face's .notdef advance
    assert runs[0][2][2] == pytest.approx(advance(body, "a", 10) + advance(body, NOFACE, 10), abs=1e-3)
    assert s.missing_glyphs("a" + NOFACE + "b") == [NOFACE]


def test_math_selector_shapes_in_math_face_with_fallback():
    s = qm.Scene(200, 50)
    s.add_text(0, 20, "x\u2708", 10, font="math")  # airplane: in neither math face
    runs, _ = svg_runs(s)
    assert ps_name(font_of(runs[0][1])) == "FiraMath-Regular"
    if s.missing_glyphs("\u2708", "math") == []:  # a host face draws it
        assert len(runs) == 2 and runs[1][4] == "\u2708"
    else:
        assert len(runs) == 1


SELECTORS = [
    ("body", 0), ("", 0), ("BODY", 0), ("Bold", 0), ("anything", 0),
    ("body-bold", 1), ("bold", 1),
    ("body-italic", 2), ("italic", 2), ("oblique", 2), ("body-oblique", 2),
    ("body-bolditalic", 3), ("xboldx-obliquex", 3),
]  # fmt: skip


@pytest.mark.parametrize("selector, index", SELECTORS)
def test_font_selectors(selector, index):
    expected = qm.resolved_font_variants()[index][1]
    s = qm.Scene(100, 50)
    s.add_text(0, 20, "Hi", 10, font=selector)
    runs, _ = svg_runs(s)
    assert ps_name(font_of(runs[0][1])) == expected


def test_text_color_and_escaping_reach_svg():
    s = qm.Scene(100, 50)
    text = "<a & \"b\" 'c'>"
    s.add_text(0, 20, text, 10, (255, 0, 0, 128))
    runs, doc = svg_runs(s)
    assert "".join(r[4] for r in runs) == text
    assert "&lt;a &amp;" in doc and 'fill="#ff0000"' in doc


def test_one_font_rule_per_font_file():
    s = qm.Scene(100, 100)
    s.add_text(0, 10, "one", 10)
    s.add_text(0, 20, "two", 12, font="body-bold")
    s.add_text(0, 30, "three", 8)
    s.add_text(0, 40, "x" + FORALL, 8)
    runs, doc = svg_runs(s)
    families = [r[0] for r in runs]
    assert families[0] == families[2] == families[3] != families[1] != families[4]
    assert len(re.findall("@font-face", doc)) == 3
    assert sorted(set(families)) == ["QuillmarFont0", "QuillmarFont1", "QuillmarFont2"]


def test_empty_text_draws_nothing():
    s = qm.Scene(100, 50)
    s.add_text(0, 20, "", 10)
    runs, doc = svg_runs(s)
    assert runs == []


def test_add_text_appends_to_the_open_group():
    s = qm.Scene(100, 50)
    s.begin_group(1, 0, 0, 1, 5, 6)
    s.add_text(0, 20, "in", 10)
    s.end_group()
    s.add_text(0, 40, "out", 10)
    root = ET.fromstring(s.to_svg())
    (g,) = root.iter(SVG + "g")
    assert [t.text for t in g.iter(SVG + "text")] == ["in"]
    assert [t.text for t in root.iter(SVG + "text")] == ["in", "out"]


# ---------------------------------------------------------------- argument errors


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda s: s.add_text(0, 0, 5, 10), TypeError, "argument 'text': "),
        (lambda s: s.add_text(0, 0, "a", "10"), TypeError, "argument 'size': "),
        (lambda s: s.add_text(0, 0, "a", 10, [0, 0, 0, 255]), TypeError, "argument 'color': "),
        (lambda s: s.add_text(0, 0, "a", 10, (0, 0, 0)), ValueError,
         "expected tuple of length 4, but got tuple of length 3"),
        (lambda s: s.add_text(0, 0, "a", 10, (0, 0, 0, 256)), OverflowError, ""),
        (lambda s: s.add_text(0, 0, "a", 10, font=None), TypeError, "argument 'font': "),
        (lambda s: s.add_text(0, 0, "a"), TypeError,
         "Scene.add_text() missing 1 required positional argument: 'size'"),
        (lambda s: s.measure_text("a", 10, "body", 1), TypeError,
         "Scene.measure_text() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda s: s.font_vmetrics(size=10, fonts="x"), TypeError,
         "Scene.font_vmetrics() got an unexpected keyword argument 'fonts'"),
        (lambda s: s.text_decorations(), TypeError,
         "Scene.text_decorations() missing 1 required positional argument: 'size'"),
        (lambda s: s.missing_glyphs(["a"]), TypeError, "argument 'text': "),
    ],
)  # fmt: skip
def test_argument_errors_change_nothing(call, exc, message):
    s = qm.Scene(100, 50)
    before = s.to_svg()
    with pytest.raises(exc) as info:
        call(s)
    assert str(info.value).startswith(message)
    assert s.to_svg() == before


def test_text_signatures():
    assert qm.Scene.add_text.__text_signature__ == '($self, x, y, text, size, color=None, font="body")'
    assert qm.Scene.measure_text.__text_signature__ == '($self, text, size, font="body")'
    assert qm.Scene.font_vmetrics.__text_signature__ == '($self, size, font="body")'
    assert qm.Scene.text_decorations.__text_signature__ == '($self, size, font="body")'
    assert qm.Scene.missing_glyphs.__text_signature__ == '($self, text, font="body")'


# ---------------------------------------------------------------- PNG

needs_png = pytest.mark.skipif(not hasattr(qm.Scene, "to_png"), reason="to_png is not built in")


def png_gray(scene, dpi=72.0):
    from PIL import Image

    im = Image.open(io.BytesIO(scene.to_png(dpi=dpi))).convert("L")
    return im, im.load()


def ink_box(im, px, threshold=128):
    """Bounding box (x0, y0, x1, y1) of pixels darker than threshold, or None."""
    pts = [(x, y) for y in range(im.height) for x in range(im.width) if px[x, y] < threshold]
    if not pts:
        return None
    return min(p[0] for p in pts), min(p[1] for p in pts), max(p[0] for p in pts), max(p[1] for p in pts)


@needs_png
def test_png_glyph_ink_lies_where_the_text_is():
    s = qm.Scene(200, 60)
    s.add_text(20, 40, "HHHH", 30)
    width = s.measure_text("HHHH", 30)
    ascent = s.font_vmetrics(30)[0]
    im, px = png_gray(s)
    box = ink_box(im, px)
    assert box is not None
    x0, y0, x1, y1 = box
    assert 20 <= x0 <= 26 and x1 <= 20 + width and x1 > 20 + 0.8 * width
    assert 40 - ascent <= y0 < 40 - 15 and 38 <= y1 <= 41  # cap height above a flat baseline


@needs_png
def test_png_missing_glyph_is_drawn_as_the_notdef_box(body):
    s = qm.Scene(100, 100)
    s.add_text(10, 80, NOFACE, 80)
    im, px = png_gray(s)
    box = ink_box(im, px)
    assert box is not None
    x0, y0, x1, y1 = box
    # the .notdef outline of the body face, scaled to 80 points
    pen = _Bounds()
    body.getGlyphSet()[".notdef"].draw(pen)
    scale = 80 / body["head"].unitsPerEm
    assert x0 == pytest.approx(10 + pen.xmin * scale, abs=1.5) and x1 == pytest.approx(10 + pen.xmax * scale, abs=1.5)
    assert y0 == pytest.approx(80 - pen.ymax * scale, abs=1.5) and y1 == pytest.approx(80 - pen.ymin * scale, abs=1.5)
    # a hollow box: dark edges, a light middle
    assert px[(x0 + x1) // 2, (y0 + y1) // 2] > 200
    assert px[x0, (y0 + y1) // 2] < 128 and px[(x0 + x1) // 2, y1] < 128


class _Bounds:
    """A pen that records the bounds of the points drawn."""

    def __init__(self):
        self.xmin = self.ymin = math.inf
        self.xmax = self.ymax = -math.inf

    def _pt(self, *pts):
        for x, y in pts:
            self.xmin, self.xmax = min(self.xmin, x), max(self.xmax, x)
            self.ymin, self.ymax = min(self.ymin, y), max(self.ymax, y)

    moveTo = lineTo = _pt
    curveTo = qCurveTo = _pt

    def closePath(self):
        pass

    endPath = closePath

    def addComponent(self, *a):
        raise AssertionError("no components expected")


@needs_png
def test_png_text_colour():
    from PIL import Image

    s = qm.Scene(120, 60)
    s.add_text(10, 50, "HH", 50, (255, 0, 0, 255))
    im = Image.open(io.BytesIO(s.to_png(dpi=72.0))).convert("RGB")
    colours = {c for _, c in im.getcolors(1 << 16)}
    assert (255, 0, 0) in colours
    assert all(r == 255 and g == b for r, g, b in colours)  # red over white only
