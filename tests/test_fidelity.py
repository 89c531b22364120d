"""One drawing in every format: scenes exported to PNG, SVG and PDF, the SVG drawn by headless
Chromium and rsvg-convert, the PDF by pdftoppm and mutool, each compared with our PNG."""
import io
import math
import re
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

import _quillmar_core as qm
import viewers

DPI = 96  # Chromium's own scale: no resampling of its screenshot
K = (0, 0, 0, 255)
RED = (200, 0, 0, 255)
BLUE = (0, 0, 200, 255)
GREEN = (0, 150, 0, 255)
NAN = float("nan")
INF = float("inf")
has_text = hasattr(qm.Scene, "add_text")


def px(pt):
    return pt * DPI / 72.0


# ---------------------------------------------------------------- scenes
# Page sizes are multiples of 3 pt, so every viewer's raster has the same whole size.


def dotted(cap):
    s = qm.Scene(240, 60)
    s.add_path([(20, 20), (200, 20)], stroke_color=K, stroke_width=4, dash=[0, 6], cap=cap)
    # a dotted diagonal: the caps follow the line's direction
    s.add_path([(20, 50), (200, 38)], stroke_color=BLUE, stroke_width=3, dash=[0, 9], cap=cap)
    return s


def lone_points():
    # (square caps at a lone point differ by viewer, and even by resolution in
    # librsvg; PDF draws only round ones, and so does the raster renderer)
    s = qm.Scene(120, 60)
    for i, cap in enumerate(["round", "butt"]):
        s.add_path([(20 + 40 * i, 20), (20 + 40 * i, 20)], stroke_color=K, stroke_width=10, cap=cap)
        s.add_path([(20 + 40 * i, 45)] * 3, stroke_color=RED, stroke_width=8, cap=cap)
    return s


def sharp_joins():
    s = qm.Scene(240, 120)
    # about 20 degrees between the legs: past a limit of 4 the join is bevelled
    s.add_path([(30, 100), (120, 20), (60, 100)], stroke_color=K, stroke_width=8, join="miter")
    # about 60 degrees: within the limit, a true miter
    s.add_path([(140, 100), (180, 30), (220, 100)], stroke_color=RED, stroke_width=8, join="miter")
    return s


def odd_dashes():
    s = qm.Scene(240, 60)
    s.add_path([(10, 15), (230, 15)], stroke_color=K, stroke_width=4, dash=[5, 2, 1])
    s.add_path([(10, 40), (230, 40)], stroke_color=RED, stroke_width=6, dash=[12, 3, 2, 3, 6])
    return s


def scaled_groups():
    s = qm.Scene(240, 150)
    # a 10000-unit square shrunk to 123 pt
    s.begin_group(0.0123, 0, 0, 0.0123, 20, 10)
    s.add_path([(0, 0), (10000, 0), (10000, 10000), (0, 10000)], fill_color=BLUE, close=True)
    s.end_group()
    # a scale of one millionth
    s.begin_group(1e-6, 0, 0, 1e-6, 160, 20)
    s.add_path([(0, 0), (6e7, 0), (6e7, 3e7), (0, 3e7)], fill_color=RED, close=True)
    # dashes and widths are scaled with everything else
    s.add_path([(0, 6e7), (6e7, 6e7)], stroke_color=K, stroke_width=4e6, dash=[6e6, 3e6])
    s.end_group()
    # an enlarging group: coordinates need more digits than three
    s.begin_group(400, 0, 0, 400, 160, 100)
    s.add_path([(0.0004, 0.0004), (0.1496, 0.0004), (0.1496, 0.0996), (0.0004, 0.0996)], fill_color=GREEN, close=True)
    s.end_group()
    return s


def non_finite():
    s = qm.Scene(240, 120)
    s.add_path([(10, 10), (60, 50), (NAN, 3), (110, 10)], stroke_color=K, stroke_width=3)
    s.add_path([(10, 60), (INF, 60), (110, 100)], fill_color=RED)
    s.add_path([(10, 110), (230, 110)], stroke_color=BLUE, stroke_width=3)
    # a clip the raster renderer cannot use clips nothing
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(NAN, 0, 50, 50))
    s.add_path([(130, 10), (230, 10), (230, 90), (130, 90)], fill_color=GREEN, close=True)
    s.end_group()
    # nothing is drawn under a matrix that is not finite
    for m in [(1, 0, 0, 1, INF, 0), (NAN, 0, 0, 1, 0, 0), (1, 0, -INF, 1, 0, 0)]:
        s.begin_group(1, 0, 0, 1, 0, 0)
        s.begin_group(*m)
        s.add_path([(0, 0), (100, 0), (100, 100)], fill_color=K)
        s.end_group()
        s.end_group()
    return s


def huge_coordinates():
    s = qm.Scene(240, 120)
    s.add_path([(10, 10), (1e15, 20)], stroke_color=K, stroke_width=3)
    s.add_path([(10, 40), (-1e20, 50)], stroke_color=RED, stroke_width=3)
    s.add_path([(120, 60), (1e12, 60), (1e12, 1e12), (120, 1e12)], fill_color=BLUE, close=True)
    # inside a group: the cut is made on the page, after the group's matrix
    s.begin_group(2, 0, 0, 2, 0, 0)
    s.add_path([(5, 45), (5, 1e14)], stroke_color=GREEN, stroke_width=2)
    s.end_group()
    # a clip reaching far away still clips what is near
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(-1e13, 80, 2e13, 1e13))
    s.add_path([(20, 70), (100, 70), (100, 110), (20, 110)], fill_color=K, close=True)
    s.end_group()
    return s


def huge_shapes():
    s = qm.Scene(240, 120)
    # the edge of a circle of radius 1e5 crosses the page: its curves are cut near the page
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(60, 1e5 + 30, 1e5))
    s.add_path([(0, 0), (120, 0), (120, 120), (0, 120)], fill_color=BLUE, close=True)
    s.end_group()
    # an even-odd star reaching far away: inside the page its overlaps still cancel
    far = 1e9
    star = [(150, 20), (far, 60), (150, 100), (200, -far), (230, 100)]
    s.add_path(star, fill_color=RED, fill_rule="evenodd", close=True)
    # a closed outline whose far corners are cut keeps its mitred corner on the page
    s.add_path([(20, 90), (1e11, 90), (1e11, 1e11), (20, 1e11)], stroke_color=K, stroke_width=6, join="miter",
               close=True)
    # markers far off the page are left out; near ones stay
    s.add_markers_xform([10.0, 20.0, 1e13, -1e13], [10.0, 10.0, 10.0, 1e13], 1, 0, 1, 0, "o", 6.0, GREEN)
    return s


def far_dashes():
    s = qm.Scene(240, 60)
    # dash patterns that start far off the page keep their place on it
    s.add_path([(-3e5 + 0.3, 15), (230, 15)], stroke_color=K, stroke_width=4, dash=[7, 3])
    s.add_path([(-2e5, 40), (-2e5, -3e5), (-1e5, -3e5), (-1e5, 40), (230, 40)], stroke_color=RED, stroke_width=4,
               dash=[5, 2, 1])
    s.add_path([(20, 50), (20, -1e6), (60, 50)], stroke_color=BLUE, stroke_width=3, dash=[4, 2], join="miter")
    return s


def ordinary():
    s = qm.Scene(240, 150)
    s.add_path([(10, 140), (60, 40), (110, 120), (160, 20), (230, 90)], stroke_color=BLUE, stroke_width=2.5)
    s.add_path([(20, 20), (80, 20), (80, 60), (20, 60)], fill_color=(255, 128, 0, 160), stroke_color=K, close=True)
    s.begin_group(0.8, 0.3, -0.3, 0.8, 120, 40, clip=(0, 0, 60, 50), opacity=0.6)
    s.add_path([(-10, -10), (80, -10), (80, 80), (-10, 80)], fill_color=GREEN, close=True)
    s.add_path([(0, 0), (60, 50)], stroke_color=RED, stroke_width=4, cap="round", dash=[8, 4])
    s.end_group()
    return s


def clipped_circle():
    s = qm.Scene(240, 120)
    s.begin_group(1.5, 0, 0, 1.5, 30, 10, clip_circle=(40, 40, 30))
    s.add_path([(0, 0), (120, 0), (120, 80), (0, 80)], fill_color=BLUE, close=True)
    s.end_group()
    s.add_path([(150, 20), (220, 100), (150, 100)], fill_color=RED, fill_rule="evenodd", close=True)
    return s


SCENES = {
    "dotted-round": lambda: dotted("round"),
    "dotted-square": lambda: dotted("square"),
    "dotted-butt": lambda: dotted("butt"),
    "lone-points": lone_points,
    "sharp-joins": sharp_joins,
    "odd-dashes": odd_dashes,
    "scaled-groups": scaled_groups,
    "non-finite": non_finite,
    "huge-coordinates": huge_coordinates,
    "huge-shapes": huge_shapes,
    "far-dashes": far_dashes,
    "ordinary": ordinary,
    "clipped-circle": clipped_circle,
}

# Known faults of one viewer, not of the documents: poppler draws no square cap
# on a zero-length dash (MuPDF, Chromium and librsvg do).
VIEWER_FAULTS = {("dotted-square", "pdftoppm")}

# Mean absolute difference per channel (0..255) between a viewer and our PNG.
# Antialiasing differs by viewer (at most about 0.75 here); the faults these scenes
# show differ by 1.3 (a miter spike) to 96 (a line drawn the wrong way).
BOUND = 1.0

VIEWERS = ["chromium", "rsvg", "pdftoppm", "mutool"]


@pytest.fixture(scope="module")
def exported():
    out = {}
    for name, build in SCENES.items():
        s = build()
        out[name] = dict(png=viewers.png_array(s.to_png(dpi=DPI)), svg=s.to_svg(), pdf=s.to_pdf())
    return out


@pytest.fixture(scope="module")
def chromium_shots(exported):
    names = list(exported)
    shots = viewers.chromium_svgs([exported[n]["svg"] for n in names], DPI)
    return dict(zip(names, shots))


# The other viewers draw at this many times the resolution, averaged down: poppler
# snaps stroke ends to whole pixels, which at DPI alone outweighs real faults.
SUPERSAMPLE = 4


def downsample(img, k):
    """Block mean of k x k pixels, after flattening onto white."""
    f = viewers.flatten(img)
    h, w = f.shape[0] // k * k, f.shape[1] // k * k
    return f[:h, :w].reshape(h // k, k, w // k, k, 3).mean(axis=(1, 3))


def drawn(exported, chromium_shots, name, viewer):
    e = exported[name]
    if viewer == "chromium":
        return chromium_shots[name]
    render = {"rsvg": lambda: viewers.rsvg(e["svg"], DPI * SUPERSAMPLE),
              "pdftoppm": lambda: viewers.pdftoppm(e["pdf"], DPI * SUPERSAMPLE),
              "mutool": lambda: viewers.mutool(e["pdf"], DPI * SUPERSAMPLE)}[viewer]
    return downsample(render(), SUPERSAMPLE)


@pytest.mark.parametrize("viewer", VIEWERS)
@pytest.mark.parametrize("name", list(SCENES))
def test_viewers_draw_what_the_png_shows(exported, chromium_shots, name, viewer):
    if (name, viewer) in VIEWER_FAULTS:
        pytest.skip(f"{viewer} cannot draw this scene")
    img = drawn(exported, chromium_shots, name, viewer)
    png = exported[name]["png"]
    assert img.shape[:2] == png.shape[:2]
    assert viewers.mean_diff(img, png) < BOUND


# ---------------------------------------------------------------- strokes


@pytest.mark.parametrize(
    "cap, dots",
    [("round", True), ("square", True), ("butt", False)],
)
def test_zero_length_dashes_draw_their_caps(exported, chromium_shots, cap, dots):
    name = f"dotted-{cap}"
    row = (0, int(px(14)), int(px(240)), int(px(26)))  # the horizontal dotted line
    ink = viewers.ink(exported[name]["png"], box=row)
    seen = viewers.ink(chromium_shots[name], box=row)
    if not dots:
        assert ink == 0 and seen == 0
        return
    # 31 dots of 4 x 4 pt (a round dot covers pi/4 of that)
    area = 31 * px(4) ** 2 * (math.pi / 4 if cap == "round" else 1)
    assert abs(ink - area) < 0.15 * area
    assert abs(ink - seen) < 0.05 * area


def test_lone_points_draw_round_dots(exported, chromium_shots):
    e = exported["lone-points"]
    for img in (e["png"], chromium_shots["lone-points"], viewers.pdftoppm(e["pdf"], DPI), viewers.rsvg(e["svg"], DPI)):
        cols = [viewers.ink(img, box=(px(40 * i), 0, px(40 * i + 40), px(60))) for i in range(2)]
        # a dot of 10 pt and one of 8 pt; nothing for butt caps
        area = math.pi / 4 * (px(10) ** 2 + px(8) ** 2)
        assert abs(cols[0] - area) < 0.15 * area and cols[1] == 0


def test_animation_frames_draw_dots():
    from PIL import Image

    frames = [dotted("round"), dotted("square")]
    apng = Image.open(io.BytesIO(qm.scenes_to_apng(frames, 72.0, 1, 10)))
    gif = Image.open(io.BytesIO(qm.scenes_to_gif(frames, 1.0, 10)))
    for im in (apng, gif):
        for i in range(2):
            im.seek(i)
            assert viewers.ink(np.asarray(im.convert("RGBA")), box=(0, 14, 240, 26)) > 200


def test_sharp_miter_joins_are_bevelled_everywhere(exported, chromium_shots):
    # A limit of 10 would draw the 20-degree spike up to about y = -3 pt; a limit
    # of 4 bevels it, leaving the band above the apex (y = 20 pt) blank.
    band = (int(px(100)), 0, int(px(140)), int(px(12)))
    e = exported["sharp-joins"]
    for img in (e["png"], chromium_shots["sharp-joins"], viewers.rsvg(e["svg"], DPI), viewers.pdftoppm(e["pdf"], DPI),
                viewers.mutool(e["pdf"], DPI)):
        assert viewers.ink(img, box=band) == 0
    # the 60-degree miter stays pointed: ink right up to its apex (y = 30 pt less the miter)
    tip = (int(px(170)), int(px(18)), int(px(190)), int(px(26)))
    assert viewers.ink(e["png"], box=tip) > 10


def test_odd_dash_lists_repeat_twice():
    s = qm.Scene(240, 30)
    s.add_path([(10, 15), (230, 15)], stroke_color=K, stroke_width=4, dash=[5, 2, 1])
    twice = qm.Scene(240, 30)
    twice.add_path([(10, 15), (230, 15)], stroke_color=K, stroke_width=4, dash=[5, 2, 1, 5, 2, 1])
    png = viewers.png_array(s.to_png(dpi=DPI))
    assert np.array_equal(png, viewers.png_array(twice.to_png(dpi=DPI)))
    assert viewers.mean_diff(png, downsample(viewers.pdftoppm(s.to_pdf(), DPI * SUPERSAMPLE), SUPERSAMPLE)) < BOUND


# ---------------------------------------------------------------- numbers


def test_scaled_rectangle_keeps_its_width(exported, chromium_shots):
    # 10000 units at 0.0123: 123 pt (three decimals would give 120 pt)
    want = px(123)
    for img in (exported["scaled-groups"]["png"], chromium_shots["scaled-groups"]):
        row = viewers.flatten(img)[int(px(60))]
        blue = (row[:, 2] > 128) & (row[:, 0] < 128)
        assert abs(blue[: int(px(150))].sum() - want) <= 1.5
    # a scale of one millionth does not vanish: 60 x 30 pt of red
    red = viewers.flatten(chromium_shots["scaled-groups"])
    red = (red[..., 0] > 128) & (red[..., 1] < 128)
    assert abs(red.sum() - px(60) * px(30)) < 0.05 * px(60) * px(30)


_MATRIX = re.compile(r'transform="matrix\(([^)]*)\)"')


def _page_points(svg):
    """Every path point of an SVG document on the page, through its group matrices."""
    import xml.etree.ElementTree as ET

    out = []

    def walk(el, m):
        t = el.get("transform")
        if t:
            a, b, c, d, e, f = (float(v) for v in _MATRIX.match(f'transform="{t}"').group(1).split(","))
            pa, pb, pc, pd, pe, pf = m
            m = (pa * a + pc * b, pb * a + pd * b, pa * c + pc * d, pb * c + pd * d,
                 pa * e + pc * f + pe, pb * e + pd * f + pf)
        if el.tag.endswith("path") and el.get("d"):
            nums = [float(v) for v in re.findall(r"[-+0-9.eE]+|NaN|inf", el.get("d"))]
            for x, y in zip(nums[0::2], nums[1::2]):
                out.append((m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]))
        for child in el:
            walk(child, m)

    walk(ET.fromstring(svg), (1, 0, 0, 1, 0, 0))
    return out


def test_svg_numbers_keep_the_drawing_within_a_hundredth_of_a_point(exported):
    # the page points each group draws, computed exactly
    want = []
    for m, pts in [
        ((0.0123, 0, 0, 0.0123, 20, 10), [(0, 0), (10000, 0), (10000, 10000), (0, 10000)]),
        ((1e-6, 0, 0, 1e-6, 160, 20), [(0, 0), (6e7, 0), (6e7, 3e7), (0, 3e7), (0, 6e7), (6e7, 6e7)]),
        ((400, 0, 0, 400, 160, 100), [(0.0004, 0.0004), (0.1496, 0.0004), (0.1496, 0.0996), (0.0004, 0.0996)]),
    ]:
        want += [(m[0] * x + m[4], m[3] * y + m[5]) for x, y in pts]
    got = _page_points(exported["scaled-groups"]["svg"])
    assert len(got) == len(want)
    assert max(math.hypot(gx - wx, gy - wy) for (gx, gy), (wx, wy) in zip(got, want)) < 0.01
    # the dashes and the width inside the millionth group keep their meaning too
    svg = exported["scaled-groups"]["svg"]
    (dashed,) = re.findall(r'<path [^>]*stroke-dasharray="([^"]*)"[^>]*>', svg)
    width = re.search(r'stroke-width="([^"]*)"[^>]*stroke-dasharray', svg).group(1)
    assert [float(v) * 1e-6 for v in dashed.split(",")] == pytest.approx([6, 3], abs=1e-4)
    assert float(width) * 1e-6 == pytest.approx(4, abs=1e-4)


def _pdf_content(pdf):
    """The page's content stream, decompressed."""
    import pikepdf

    with pikepdf.open(io.BytesIO(pdf)) as doc:
        contents = doc.pages[0].obj.Contents
        if isinstance(contents, pikepdf.Array):
            return b"".join(c.read_bytes() for c in contents)
        return contents.read_bytes()


@pytest.mark.parametrize("name", ["non-finite", "huge-coordinates", "huge-shapes"])
def test_no_unreadable_number_is_written(exported, name):
    svg = exported[name]["svg"]
    assert not re.search(r"nan|inf", svg, re.I)
    nums = [abs(float(v)) for v in re.findall(r'(?<![#\w])-?\d+(?:\.\d+)?', svg.split("</defs>")[-1])]
    assert max(nums) <= 1e7
    content = _pdf_content(exported[name]["pdf"]).decode("latin-1")
    assert not re.search(r"nan|inf", content, re.I)
    assert max(abs(float(v)) for v in re.findall(r"-?\d+(?:\.\d+)?|-?\.\d+", content)) <= 1e7


# ---------------------------------------------------------------- document structure


def _run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=60, **kw)


def test_tagged_pdf_structure(tmp_path):
    import pikepdf

    pdf = ordinary().to_pdf(tagged=True, alt="a plot")
    with pikepdf.open(io.BytesIO(pdf)) as doc:
        root = doc.Root.StructTreeRoot
        (top,) = root.K
        assert top.S == "/Document"
        (fig,) = top.K
        assert fig.S == "/Figure" and str(fig.Alt) == "a plot" and fig.P.objgen == top.objgen
    path = tmp_path / "tagged.pdf"
    path.write_bytes(pdf)
    r = _run([viewers.need("pdfinfo"), "-struct-text", str(path)])
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.split()[:2] == [b"Document", b"Figure:"]
    r = _run([viewers.need("qpdf"), "--check", str(path)])
    assert r.returncode == 0 and b"No syntax or stream encoding errors" in r.stdout and not r.stderr


def _svg11_dtd():
    found = sorted(Path("/usr/share/xml").rglob("svg11.dtd")) if Path("/usr/share/xml").is_dir() else []
    if not found:
        msg = "the SVG 1.1 DTD is not installed (w3c-sgml-lib)"
        if viewers.under_ci():
            pytest.fail(msg)
        pytest.skip(msg)
    return found[0]


def _text_scene():
    s = ordinary()
    s.add_text(20, 140, "Fidelity <&> \"quoted\"", 12)
    return s


@pytest.mark.parametrize("name", list(SCENES) + (["text"] if has_text else []))
def test_svg_is_valid_svg_1_1(exported, tmp_path, name):
    svg = _text_scene().to_svg() if name == "text" else exported[name]["svg"]
    if name == "text":
        assert '<style type="text/css">' in svg
    path = tmp_path / "doc.svg"
    path.write_text(svg, encoding="utf-8")
    r = _run([viewers.need("xmllint"), "--noout", "--nonet", "--dtdvalid", str(_svg11_dtd()), str(path)])
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
