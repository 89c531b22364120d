"""Text of every script as real viewers draw it: bidirectional order, joined scripts,
combining marks, host fallback faces and .notdef boxes in PNG, in SVG through headless
Chromium (whole and subset fonts) and in PDF through poppler, plus text extraction.

All SVG documents are drawn by one Chromium process (module fixture); each comparison
is the mean channel difference over the box our PNG inks, with a margin."""

import re
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest

import _quillmar_core as qm
import viewers

SVG = "{http://www.w3.org/2000/svg}"
DPI = 144
NOFACE = "\U000f0000"  # private use: no face of this module or of the host draws it
BIDI_MARKS = "\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"

# (id, text); a case whose script no face on the host draws is skipped by the
# comparison with Chromium, which would fall back to faces of its own.
CASES = [
    ("latin", "Quick office fox 42"),
    ("hebrew_digits", "מחיר 123 ש״ח"),
    ("arabic_indic_digits", "العدد ١٢٣ كتاب"),
    ("mixed_brackets", "abc (עברית [123]) def"),
    ("rtl_with_latin", "שלום (abc) עולם!"),
    ("devanagari", "नमस्ते दुनिया"),
    ("thai", "สวัสดีครับ"),
    ("combining", "x\u0227\u0301y e\u0301 a\u0308"),
    ("emoji", "smile \U0001f600 \u2605"),
    ("cjk", "中文字体"),
    ("private_use", "a" + NOFACE + "b"),
]
IDS = [c[0] for c in CASES]


def scene_of(text):
    s = qm.Scene(260, 40)
    s.add_text(10, 28, text, 20)
    return s


def blurred_diff(a, b, box, r=2):
    """Mean difference of the two images' grey levels, each averaged over a
    (2r+1)-pixel square first, inside box: edge placement by a viewer's hinting and
    anti-aliasing averages out, misplaced or missing glyphs do not."""

    def blur(img):
        f = viewers.flatten(img).mean(axis=2)
        k = 2 * r + 1
        c = np.pad(np.pad(f, r, mode="edge").cumsum(0).cumsum(1), ((1, 0), (1, 0)))
        return (c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]) / (k * k)

    fa, fb = blur(a), blur(b)
    h, w = min(fa.shape[0], fb.shape[0]), min(fa.shape[1], fb.shape[1])
    x0, y0, x1, y1 = (int(v) for v in box)
    return float(np.abs(fa[:h, :w] - fb[:h, :w])[max(0, y0) : y1, max(0, x0) : x1].mean())


def ink_box(img, margin=4):
    """Box (x0, y0, x1, y1) around the pixels that are not white, with a margin."""
    f = viewers.flatten(img).mean(axis=2)
    ys, xs = np.nonzero(f < 250)
    assert len(xs), "nothing drawn"
    return xs.min() - margin, ys.min() - margin, xs.max() + 1 + margin, ys.max() + 1 + margin


@pytest.fixture(scope="module")
def drawn():
    """Every case drawn as our PNG, by Chromium from the SVG (whole and subset fonts)
    and by poppler from the PDF."""
    scenes = [scene_of(text) for _, text in CASES]
    svgs = [s.to_svg() for s in scenes] + [s.to_svg(subset_fonts=True) for s in scenes]
    shots = viewers.chromium_svgs(svgs, DPI)
    n = len(CASES)
    out = {}
    for i, (name, text) in enumerate(CASES):
        s = scenes[i]
        out[name] = {
            "text": text,
            "png": viewers.png_array(s.to_png(dpi=DPI)),
            "chromium": shots[i],
            "chromium_subset": shots[n + i],
            "pdf": viewers.pdftoppm(s.to_pdf(), DPI),
            "svg": svgs[i],
            "svg_subset": svgs[n + i],
        }
    return out


def require_faces(text):
    missing = qm.Scene(10, 10).missing_glyphs(text.replace(NOFACE, ""))
    if missing:
        pytest.skip(f"no face on this host draws {missing!r}")


@pytest.mark.parametrize("name", IDS)
def test_chromium_draws_the_svg_as_our_png(drawn, name):
    d = drawn[name]
    require_faces(d["text"])
    png = d["png"]
    # digits on the wrong side of Hebrew measure 14, a reversed bracket pair 28
    assert blurred_diff(png, d["chromium"], ink_box(png)) < 5.5


@pytest.mark.parametrize("name", IDS)
def test_subset_fonts_draw_exactly_as_whole_fonts(drawn, name):
    d = drawn[name]
    assert len(d["svg_subset"]) < len(d["svg"]) / 2
    assert viewers.mean_diff(d["chromium"], d["chromium_subset"]) < 0.05


@pytest.mark.parametrize("name", IDS)
def test_poppler_draws_the_pdf_as_our_png(drawn, name):
    d = drawn[name]
    png = d["png"]
    assert blurred_diff(png, d["pdf"], ink_box(png)) < 7.0


def test_missing_glyph_box_is_drawn_by_every_viewer(drawn):
    d = drawn["private_use"]
    a_only = viewers.png_array(scene_of("a").to_png(dpi=DPI))
    box = ink_box(d["png"], margin=0)
    # the box right of the "a" carries ink in every output
    x0 = ink_box(a_only, margin=0)[2] + 2
    right = (x0, box[1], box[2], box[3])
    for key in ("png", "chromium", "pdf"):
        assert viewers.ink(d[key], 200, right) > 40, key


# ---------------------------------------------------------------- text extraction

NOT_EXTRACTED = {
    # poppler rebuilds reading order from positions: brackets inside a right-to-left
    # stretch and Devanagari vowel signs drawn before their consonant do not survive
    "mixed_brackets": "poppler orders mirrored brackets by position",
    "rtl_with_latin": "poppler orders mirrored brackets by position",
    "devanagari": "poppler inserts a space at a reordered vowel sign",
}


def pdftotext(pdf):
    r = subprocess.run(["pdftotext", "-", "-"], input=pdf, capture_output=True, timeout=60, check=True)
    return r.stdout.decode().strip()


@pytest.mark.parametrize(
    "name",
    [pytest.param(n, marks=pytest.mark.xfail(strict=True, reason=NOT_EXTRACTED[n])) if n in NOT_EXTRACTED else n
     for n in IDS],
)  # fmt: skip
def test_pdf_text_extracts_as_the_input(name):
    viewers.need("pdftotext")
    text = dict(CASES)[name]
    got = pdftotext(scene_of(text).to_pdf())
    # the reader wraps direction changes in embedding marks, and may put a space on
    # either side of such a mark: compare the words
    words = re.sub(f"[{BIDI_MARKS}]", " ", got).split()
    assert words == text.split()


# ---------------------------------------------------------------- bidirectional order


def svg_chunks(scene):
    """Each <text> element as (text, xs, direction or None)."""
    out = []
    for el in ET.fromstring(scene.to_svg()).iter(SVG + "text"):
        out.append((el.text, [float(v) for v in el.attrib["x"].split()], el.attrib.get("direction")))
    return out


def test_digits_in_hebrew_stand_left_of_it():
    s = qm.Scene(300, 50)
    s.add_text(10, 30, "מחיר 123", 20)
    width = s.measure_text("מחיר 123", 20)
    (heb, heb_x, heb_dir), (num, num_x, num_dir) = svg_chunks(s)
    assert (heb, num) == ("מחיר ", "123")
    # the number comes first from the left, in its own left-to-right order
    assert num_dir is None and num_x[0] == pytest.approx(10, abs=1e-3) and num_x == sorted(num_x)
    # the Hebrew chunk is anchored at its right end, which is where the whole text ends
    assert heb_dir == "rtl" and heb_x == [pytest.approx(10 + width, abs=1e-3)]


def test_arabic_indic_digits_keep_their_order():
    s = qm.Scene(300, 50)
    s.add_text(10, 30, "العدد ١٢٣", 20)
    chunks = svg_chunks(s)
    (digits,) = [c for c in chunks if c[0] == "١٢٣"]
    assert len(digits[1]) == 3 and digits[1] == sorted(digits[1])  # ١ left of ٢ left of ٣
    assert digits[1][0] == pytest.approx(10, abs=1e-3)


@pytest.mark.parametrize(
    "text, runs",
    [
        ("abc", ["abc"]),
        ("עברית", ["עברית"]),
        ("abc עברית def", ["abc ", "עברית", " def"]),
        ("עברית abc", ["עברית ", "abc"]),
        ("abc 123", ["abc 123"]),
    ],
)
def test_runs_follow_the_level_runs(text, runs):
    s = qm.Scene(300, 50)
    s.add_text(0, 30, text, 12)
    assert [c[0] for c in svg_chunks(s)] == runs


# texts the body face draws alone: measure_text uses no fallback face
@pytest.mark.parametrize("text", ["abc עברית def", "מחיר 123", "(שלום)", "שלום abc 42!"])
def test_measure_matches_the_drawn_width(text):
    s = qm.Scene(300, 50)
    s.add_text(0, 30, text, 12)
    width = s.measure_text(text, 12)
    # right ends of the chunks: the furthest one is the drawn width
    ends = []
    for chunk, xs, direction in svg_chunks(s):
        sub = qm.Scene(300, 50)
        w = sub.measure_text(chunk, 12)
        ends.append(xs[0] if direction == "rtl" else xs[0] + w)
    assert max(ends) == pytest.approx(width, abs=1e-3)


def test_left_to_right_text_is_shaped_as_before():
    # one run, one position per glyph, no direction attributes
    s = qm.Scene(300, 50)
    s.add_text(0, 30, "Hill 42 (x)", 12)
    ((text, xs, direction),) = svg_chunks(s)
    assert text == "Hill 42 (x)" and len(xs) == len(text) and direction is None
    assert 'unicode-bidi' not in s.to_svg()


# ---------------------------------------------------------------- subset fonts in SVG


def embedded_fonts(doc):
    import base64
    import io

    from fontTools.ttLib import TTFont

    return [
        TTFont(io.BytesIO(base64.b64decode(d)))
        for d in re.findall(r"src:url\(data:font/ttf;base64,([A-Za-z0-9+/=]*)\)", doc)
    ]


def test_subset_fonts_keep_what_the_text_needs():
    s = qm.Scene(200, 50)
    s.add_text(0, 20, "fit " + NOFACE, 10)
    s.add_text(0, 40, "العدد", 10)
    whole, cut = embedded_fonts(s.to_svg()), embedded_fonts(s.to_svg(subset_fonts=True))
    assert len(whole) == len(cut) == 2
    for w, c in zip(whole, cut):
        assert len(c.getGlyphOrder()) < len(w.getGlyphOrder()) / 4
        assert c["glyf"][".notdef"].numberOfContours > 0  # the box for NOFACE
        assert "GSUB" in c or "GSUB" not in w  # the browser shapes with the same rules
    assert {ord(ch) for ch in "fit"} <= set(cut[0].getBestCmap())
    assert {ord(ch) for ch in "العدد"} <= set(cut[1].getBestCmap())


def test_subset_fonts_argument():
    s = qm.Scene(100, 50)  # no text: nothing to cut
    assert s.to_svg(subset_fonts=True) == s.to_svg() == s.to_svg(subset_fonts=False)
    with pytest.raises(TypeError, match="subset_fonts"):
        s.to_svg(subset_fonts="yes")
    assert qm.Scene.to_svg.__text_signature__ == "($self, dpi=200.0, subset_fonts=False)"
