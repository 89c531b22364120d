"""Text extracted from our PDF by readers that work differently: poppler's pdftotext
(reads /ActualText, orders by position) and MuPDF (reads only the fonts' ToUnicode maps,
in the order glyphs are written), and the maps themselves read in writing order."""

import io
import os
import re
import subprocess
import tempfile

import pikepdf
import pytest

import _quillmar_core as qm
import viewers
from test_text_scripts import BIDI_MARKS, CASES, NOFACE, scene_of

IDS = [c[0] for c in CASES]


def pdftotext(pdf):
    exe = viewers.need("pdftotext")
    r = subprocess.run([exe, "-", "-"], input=pdf, capture_output=True, timeout=60, check=True)
    return r.stdout.decode()


def mupdf_text(pdf):
    exe = viewers.need("mutool")
    with tempfile.TemporaryDirectory(prefix="qm-pdf-") as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(pdf)
        cmd = [exe, "draw", "-q", "-F", "txt", "-o", "-", src]
        r = subprocess.run(cmd, capture_output=True, timeout=60, check=True)
    return r.stdout.decode()


def words(extracted):
    """Words of an extraction: bidi marks a reader wraps direction changes in count
    as spaces (it may put a space on either side of one)."""
    return re.sub(f"[{BIDI_MARKS}]", " ", extracted).split()


def tounicode(font):
    """A Type 0 font's ToUnicode map: glyph code -> text."""
    cmap = font.ToUnicode.read_bytes().decode("latin-1")
    out = {}
    for block in re.findall(r"beginbfchar(.*?)endbfchar", cmap, re.S):
        for code, text in re.findall(r"<([0-9A-Fa-f]+)>\s*<([0-9A-Fa-f]*)>", block):
            out[int(code, 16)] = bytes.fromhex(text).decode("utf-16-be")
    return out


def font_count(pdf):
    with pikepdf.open(io.BytesIO(pdf)) as doc:
        return len(doc.pages[0].Resources.Font)


def mapped_text(pdf):
    """The page's text as a reader of the maps alone sees it: each glyph's
    ToUnicode text in the order the glyphs are written; None for a glyph the map
    of its font lacks."""
    doc = pikepdf.open(io.BytesIO(pdf))
    page = doc.pages[0]
    maps = {str(name): tounicode(f) for name, f in page.Resources.Font.items()}
    out, font = [], None
    for operands, op in pikepdf.parse_content_stream(page):
        if str(op) == "Tf":
            font = maps[str(operands[0])]
        elif str(op) == "TJ":
            for item in operands[0]:
                if isinstance(item, pikepdf.String):
                    b = bytes(item)
                    out += [font.get(int.from_bytes(b[i : i + 2], "big")) for i in range(0, len(b), 2)]
    return out


# Cases one reader cannot give back, with the reason.
NOT_EXTRACTED = {
    "pdftotext": {
        "mixed_brackets": "poppler orders mirrored brackets by position",
        "rtl_with_latin": "poppler orders mirrored brackets by position",
        "devanagari": "poppler sorts a vowel sign drawn before its consonant by position",
    },
    "mutool": {
        "rtl_with_latin": "MuPDF starts a new line where left-to-right text inside right-to-left text jumps back",
        "devanagari": "MuPDF starts a new line at a vowel sign drawn before its consonant",
        "combining": "MuPDF puts a space after a mark that ends (zero advance) left of where its base ends",
    },
}
READERS = {"pdftotext": pdftotext, "mutool": mupdf_text}


@pytest.mark.parametrize(
    "reader, name",
    [
        pytest.param(r, n, marks=pytest.mark.xfail(strict=True, reason=NOT_EXTRACTED[r][n]))
        if n in NOT_EXTRACTED[r] else (r, n)
        for r in READERS for n in IDS
    ],
)  # fmt: skip
def test_readers_extract_the_input(reader, name):
    text = dict(CASES)[name]
    assert words(READERS[reader](scene_of(text).to_pdf())) == text.split()


@pytest.mark.parametrize("name", IDS)
def test_every_glyph_maps_to_its_own_text_in_reading_order(name):
    text = dict(CASES)[name]
    got = mapped_text(scene_of(text).to_pdf())
    assert None not in got and "" not in got
    assert "".join(got) == text


# One glyph standing for several texts: a composed glyph drawn for decomposed and
# precomposed input, the .notdef box for two different characters no face has, a
# ligature glyph for the ligature character and for the letters it joins.
SHARED = [
    ("composed", "e\u0301 \u00e9 e\u0301", "sans"),
    ("notdef", "a" + NOFACE + " b\U000f0001 " + NOFACE, "sans"),
    ("ligature", "\ufb01 fi \ufb01", "math"),
]
SHARED_NOT_EXTRACTED = {("mutool", "ligature"): "MuPDF writes a ligature character as its letters"}


def shared_scene(text, font):
    s = qm.Scene(300, 40)
    s.add_text(10, 28, text, 20, font=font)
    return s


@pytest.mark.parametrize("name, text, font", SHARED, ids=[c[0] for c in SHARED])
def test_each_text_of_a_shared_glyph_is_in_a_map(name, text, font):
    pdf = shared_scene(text, font).to_pdf()
    got = mapped_text(pdf)
    assert None not in got and "".join(got) == text
    # the face is written once more for the second text, not once per use
    assert font_count(pdf) == 2


@pytest.mark.parametrize(
    "reader, name, text, font",
    [
        pytest.param(r, *c, marks=pytest.mark.xfail(strict=True, reason=SHARED_NOT_EXTRACTED[r, c[0]]))
        if (r, c[0]) in SHARED_NOT_EXTRACTED else (r, *c)
        for r in READERS for c in SHARED
    ],
)  # fmt: skip
def test_readers_extract_each_text_of_a_shared_glyph(reader, name, text, font):
    assert words(READERS[reader](shared_scene(text, font).to_pdf())) == text.split()


def actual_texts(pdf):
    with pikepdf.open(io.BytesIO(pdf)) as doc:
        return [str(v[1].ActualText) for v, op in pikepdf.parse_content_stream(doc.pages[0]) if str(op) == "BDC"]


def test_text_without_shared_glyphs_uses_one_font():
    s = qm.Scene(300, 80)
    s.add_text(10, 28, "abc abc x\u0227\u0301y", 20)
    s.add_text(10, 60, "\u0227\u0301 cab", 20)
    pdf = s.to_pdf()
    assert font_count(pdf) == 1
    assert "".join(mapped_text(pdf)) == "abc abc x\u0227\u0301y\u0227\u0301 cab"
    # the map holds the base and the mark apart; /ActualText gives the cluster
    # whole to the base and nothing to the mark
    assert actual_texts(pdf) == ["\u0227\u0301", ""] * 2


@pytest.mark.parametrize(
    "base", ["q", "Q", "W", "P", "g", "X", "M", "x"]
)  # fmt: skip
@pytest.mark.parametrize("mark", ["\u0300", "\u0301", "\u0303", "\u0323", "\u0331"])
def test_marks_far_from_their_base_stay_with_it(base, mark):
    # a tilde over a capital or a dot below a descender is drawn far enough from
    # its base that a reader placing characters by position would split the line
    text = f"a{base}{mark}b c"
    pdf = scene_of(text).to_pdf()
    assert "".join(mapped_text(pdf)) == text
    assert words(pdftotext(pdf)) == text.split()


@pytest.mark.parametrize(
    "text, empty",
    [
        ("\u0e19\u0e49\u0e33", 1),  # sara am: two glyphs (nikhahit, sara aa) for one character
        ("\u0e19\u0e49\u0e33\u0e43\u0e08 \u0e17\u0e33", 2),
        ("\u0e19\u0e49\u0e2d\u0e22", 0),  # the same base and mark without it
    ],
)
def test_only_glyphs_drawn_for_part_of_a_character_have_no_text(text, empty):
    # a map entry holds whole characters: the second glyph of a split character
    # is the only one a reader of the maps finds without text
    got = mapped_text(scene_of(text).to_pdf())
    assert got.count(None) == empty
    assert "".join(t for t in got if t) == text
