"""Process-wide font state: preferred families, math font set, host font database
and body-face resolution, and the faces compiled into the module.

The host database is built once per process, so everything that depends on the
host's fonts runs in a fresh interpreter whose FONTCONFIG_FILE names a folder of
test fonts made here (renamed copies of Liberation Sans, plus damaged files)."""

import base64
import io
import json
import os
import pathlib
import struct
import subprocess
import sys
import textwrap

import pytest
from fontTools.ttLib import TTFont

import _quillmar_core as qm

LIBERATION = pathlib.Path("/usr/share/fonts/truetype/liberation2")
DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
REPO = pathlib.Path(__file__).resolve().parent.parent
EMBEDDED_NAMES = ["LiberationSans", "LiberationSans-Bold", "LiberationSans-Italic", "LiberationSans-BoldItalic"]
FIXED_NAMES = ["LiberationSans-Regular", "LiberationSans-Bold", "LiberationSans-Italic", "LiberationSans-BoldItalic"]
STAR = "\u2605"  # in STIX Two Math and DejaVu Sans, not in Fira Math or Liberation Sans
FORALL = "\u2200"  # in both math faces, not in Liberation Sans

needs_liberation = pytest.mark.skipif(not LIBERATION.is_dir(), reason="Liberation Sans files not installed")


@pytest.fixture(autouse=True)
def default_fonts():
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")
    yield
    qm.set_sans_serif([])
    qm.set_mathtext_fontset("sans")


# ---------------------------------------------------------------- settings


def test_sans_serif_list_round_trip():
    assert qm.get_sans_serif() == ["Arial", "Helvetica", "Liberation Sans"]
    qm.set_sans_serif(("B", "a", "B"))
    assert qm.get_sans_serif() == ["B", "a", "B"]  # order and duplicates kept
    qm.set_sans_serif([])
    assert qm.get_sans_serif() == ["Arial", "Helvetica", "Liberation Sans"]


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("Arial", TypeError, "argument 'families': "),
        ({"Arial"}, TypeError, "argument 'families': "),
        (["Arial", 3], TypeError, "argument 'families': "),
        ((b"Arial",), TypeError, "argument 'families': "),
        (None, TypeError, "argument 'families': "),
    ],
)
def test_set_sans_serif_rejects_non_lists_of_str(value, exc, message):
    qm.set_sans_serif(["Keep"])
    with pytest.raises(exc) as info:
        qm.set_sans_serif(value)
    assert str(info.value).startswith(message)
    assert qm.get_sans_serif() == ["Keep"]


@pytest.mark.parametrize(
    "name, shown",
    [
        ("STIX", '"STIX"'),
        ("", '""'),
        ('a"b', '"a\\"b"'),
        ("back\\slash", '"back\\\\slash"'),
        ("tab\tnew\nline", '"tab\\tnew\\nline"'),
        ("bell\x07", '"bell\\u{7}"'),
        ("nul\x00", '"nul\\0"'),
        ("c1\x85", '"c1\\u{85}"'),
        ("\u00e9t\u00e9", '"\u00e9t\u00e9"'),
    ],
)
def test_unknown_mathtext_fontset(name, shown):
    qm.set_mathtext_fontset("stix")
    with pytest.raises(ValueError) as info:
        qm.set_mathtext_fontset(name)
    assert str(info.value) == f"unknown mathtext fontset {shown}; expected 'sans' or 'stix'"
    assert qm.get_mathtext_fontset() == "stix"


def test_mathtext_fontset_round_trip_and_math_selector():
    s = qm.Scene(10, 10)
    assert qm.get_mathtext_fontset() == "sans"
    sans = s.font_vmetrics(10, "math")
    qm.set_mathtext_fontset("stix")
    assert qm.get_mathtext_fontset() == "stix"
    assert s.font_vmetrics(10, "math") != sans
    qm.set_mathtext_fontset("sans")
    assert s.font_vmetrics(10, "math") == sans
    with pytest.raises(TypeError, match="^argument 'name': "):
        qm.set_mathtext_fontset(None)


def test_resolved_font_reports():
    variants = qm.resolved_font_variants()
    assert [v[0] for v in variants] == ["body", "body-bold", "body-italic", "body-bolditalic"]
    assert all(isinstance(v, tuple) and isinstance(v[1], str) and v[1] for v in variants)
    font = TTFont(io.BytesIO(qm.body_font_bytes()))
    assert font["name"].getDebugName(6) == variants[0][1]
    assert qm.resolved_font_name() in [n.toUnicode() for n in font["name"].names if n.nameID in (1, 16)]


@pytest.mark.parametrize(
    "fn, sig",
    [
        (qm.set_sans_serif, "(families)"),
        (qm.get_sans_serif, "()"),
        (qm.set_mathtext_fontset, "(name)"),
        (qm.get_mathtext_fontset, "()"),
        (qm.resolved_font_name, "()"),
        (qm.resolved_font_variants, "()"),
        (qm.body_font_bytes, "()"),
    ],
)
def test_font_function_signatures(fn, sig):
    assert fn.__text_signature__ == sig
    assert fn.__module__ == "_quillmar_core"


def test_zero_argument_functions_refuse_arguments():
    with pytest.raises(TypeError, match=r"^get_sans_serif\(\) takes 0 positional arguments but 1 was given$"):
        qm.get_sans_serif(1)


# ---------------------------------------------------------------- the symbol subset


def symbol_ranges():
    cps = set()
    for line in (REPO / "fonts" / "symbol_ranges.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            lo, _, hi = line.partition("-")
            cps.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return cps


def test_symbol_ranges_are_the_listed_838_code_points():
    cps = symbol_ranges()
    assert len(cps) == 838
    assert {0xAC, 0xB0, 0xB1, 0xB7, 0xD7, 0xF7, 0x2AF9, 0x2AFA} <= cps
    assert not any(chr(c).isalnum() and c < 0x2100 for c in cps)  # no letters or digits


def test_symbol_subset_character_map(cpp_program):
    path = cpp_program("src/fonts/DejaVuSans-Symbols.ttf")  # the subset the build cut
    font = TTFont(path)
    assert set(font.getBestCmap()) == symbol_ranges()
    for table in font["cmap"].tables:
        if table.isUnicode():
            assert set(table.cmap) == symbol_ranges()
    assert "MATH" not in font and font["head"].unitsPerEm == 2048
    assert len(font.getGlyphOrder()) == 863
    assert font["name"].getDebugName(1) == "DejaVu Sans"


@pytest.mark.skipif(not hasattr(qm.Scene, "add_math"), reason="add_math is not built in")
def test_embedded_symbol_face_character_map():
    # the math engine draws this command-free symbol from the embedded symbol face
    import base64
    import re

    s = qm.Scene(100, 100)
    s.add_math(10, 50, "$\u2318$", 20)
    faces = [
        TTFont(io.BytesIO(base64.b64decode(data)))
        for data in re.findall(r"src:url\(data:font/\w+;base64,([A-Za-z0-9+/=]*)\)", s.to_svg())
    ]
    (font,) = [f for f in faces if f["name"].getDebugName(6) == "DejaVuSans" and "MATH" not in f]
    assert set(font.getBestCmap()) == symbol_ranges()
    assert len(font.getGlyphOrder()) == 863


# ---------------------------------------------------------------- isolated processes

PRELUDE = """
import json, io, re, base64
import _quillmar_core as qm
out = {}
def variants():
    return [v[1] for v in qm.resolved_font_variants()]
def run_fonts(text, size=10, font="body"):
    s = qm.Scene(100, 100)
    s.add_text(0, 50, text, size, font=font)
    doc = s.to_svg()
    fonts = dict(re.findall(r"font-family:'(QuillmarFont\\d+)';src:url\\(data:font/\\w+;base64,([A-Za-z0-9+/=]*)\\)", doc))
    from fontTools.ttLib import TTFont
    runs = re.findall(r"font-family=\\"'(QuillmarFont\\d+)'[^>]*>([^<]*)</text>", doc)
    return [(t, TTFont(io.BytesIO(base64.b64decode(fonts[f])))["name"].getDebugName(6)) for f, t in runs]
"""


def run_isolated(code, conf, home=None):
    """Runs code in a fresh interpreter with FONTCONFIG_FILE=conf; returns `out`."""
    env = dict(os.environ)
    moddir = str(pathlib.Path(qm.__file__).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join([moddir] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["FONTCONFIG_FILE"] = str(conf)
    if home is not None:
        env["HOME"] = str(home)
    script = PRELUDE + textwrap.dedent(code) + "\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def make_face(src, path, family, style, *, weight=None, fs_selection=None, italic_angle=None,
              typo_family=None, drop=()):  # fmt: skip
    f = TTFont(src, lazy=True)
    name = f["name"]
    name.names = [n for n in name.names if n.nameID not in (1, 2, 3, 4, 6, 16, 17)]
    ps = f"{typo_family or family}-{style}".replace(" ", "")
    for nid, value in [(1, family), (2, style), (3, ps), (4, f"{family} {style}"), (6, ps)]:
        name.setName(value, nid, 3, 1, 0x409)
        name.setName(value, nid, 1, 0, 0)
    if typo_family:
        name.setName(typo_family, 16, 3, 1, 0x409)
    if weight is not None:
        f["OS/2"].usWeightClass = weight
    if fs_selection is not None:
        f["OS/2"].fsSelection = fs_selection
        f["OS/2"].version = max(f["OS/2"].version, 4)
    if italic_angle is not None:
        f["post"].italicAngle = italic_angle
    for tag in drop:
        del f[tag]
    path.parent.mkdir(parents=True, exist_ok=True)
    f.save(path)
    return path


def patch_table(path, tag, offset, data):
    """Overwrites bytes inside one table of a saved font file; data may be a function
    of the table's length."""
    raw = bytearray(path.read_bytes())
    ntables = struct.unpack(">H", raw[4:6])[0]
    for i in range(ntables):
        rec = raw[12 + 16 * i : 28 + 16 * i]
        if rec[:4] == tag.encode():
            start = struct.unpack(">I", rec[8:12])[0] + offset
            if callable(data):
                data = data(struct.unpack(">I", rec[12:16])[0])
            raw[start : start + len(data)] = data
            path.write_bytes(bytes(raw))
            return
    raise KeyError(tag)


def cmap_subtable(platform, encoding, mapping):
    from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

    t = CmapSubtable.newSubtable(4)
    t.platformID, t.platEncID, t.language, t.cmap = platform, encoding, 0, dict(mapping)
    return t


def conf_file(path, dirs):
    path.write_text(
        '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "fonts.dtd">\n<fontconfig>\n'
        + "".join(f"<dir>{d}</dir>\n" for d in dirs)
        + "</fontconfig>\n"
    )
    return path


@pytest.fixture(scope="module")
def fontenv(tmp_path_factory):
    if not LIBERATION.is_dir():
        pytest.skip("Liberation Sans files not installed")
    root = tmp_path_factory.mktemp("fontenv")
    fonts = root / "fonts"
    reg, bold = LIBERATION / "LiberationSans-Regular.ttf", LIBERATION / "LiberationSans-Bold.ttf"
    italic = LIBERATION / "LiberationSans-Italic.ttf"
    make_face(reg, fonts / "QmUpright-Regular.ttf", "QmUpright", "Regular")
    make_face(reg, fonts / "w" / "QmWeights-Light.ttf", "QmWeights", "Light", weight=300)
    make_face(bold, fonts / "w" / "QmWeights-SemiBold.ttf", "QmWeights", "SemiBold", weight=600)
    make_face(reg, fonts / "s" / "QmSlant-Regular.ttf", "QmSlant", "Regular")
    make_face(bold, fonts / "s" / "QmSlant-Bold.ttf", "QmSlant", "Bold")
    make_face(italic, fonts / "s" / "QmSlant-Oblique.ttf", "QmSlant", "Oblique", fs_selection=1 << 9)
    make_face(reg, fonts / "QmTypo-Light.ttf", "QmTypo Light", "Regular", typo_family="QmTypo")
    make_face(reg, fonts / "deep" / "er" / "QmNested-Regular.TTF", "QmNested", "Regular")
    make_face(reg, fonts / "QmBare-Regular.ttf", "QmBare", "Regular", drop=("post", "OS/2"))
    # damaged files: no glyphs, cut short, garbage, a garbage character map
    patch_table(make_face(reg, fonts / "QmBroken-Regular.ttf", "QmBroken", "Regular"), "maxp", 4, b"\0\0")
    full = make_face(reg, root / "tmp" / "QmTruncated-Regular.ttf", "QmTruncated", "Regular").read_bytes()
    (fonts / "QmTruncated-Regular.ttf").write_bytes(full[: len(full) // 3])
    (fonts / "garbage.ttf").write_bytes(bytes(range(256)) * 64)
    (fonts / "empty.otf").write_bytes(b"")
    (fonts / "ttcf.ttc").write_bytes(b"ttcf\0\1\0\0\xff\xff\xff\xff" + b"\0" * 64)
    bad_cmap = make_face(reg, fonts / "QmBadCmap-Regular.ttf", "QmBadCmap", "Regular")
    patch_table(bad_cmap, "cmap", 0, lambda n: b"\0\0\xff\xff" + b"\xff" * (n - 4))
    split = TTFont(make_face(reg, fonts / "QmSplitCmap-Regular.ttf", "QmSplitCmap", "Regular"))
    best = split.getBestCmap()
    split["cmap"].tables = [
        cmap_subtable(0, 3, best),
        cmap_subtable(3, 0, {0x2603: "B"}),  # a symbol subtable: not a Unicode one
        cmap_subtable(3, 1, {**best, 0x2605: "A"}),
    ]
    split.save(fonts / "QmSplitCmap-Regular.ttf")
    (fonts / "loop").symlink_to(fonts, target_is_directory=True)
    (root / "empty").mkdir()
    home = root / "home"
    make_face(reg, home / ".fonts" / "QmHome-Regular.ttf", "QmHome", "Regular")
    return {
        "root": root,
        "named": conf_file(root / "named.conf", [fonts]),
        "with_dejavu": conf_file(root / "dejavu.conf", [fonts, DEJAVU.parent]),
        "empty": conf_file(root / "empty.conf", [root / "empty"]),
        "none": conf_file(root / "none.conf", []),
        "home": home,
    }


def test_embedded_faces_when_the_host_has_none(fontenv):
    out = run_isolated(
        f"""
        out["name"] = qm.resolved_font_name()
        out["variants"] = variants()
        out["regular_is_published_file"] = qm.body_font_bytes() == open({str(LIBERATION / "LiberationSans-Regular.ttf")!r}, "rb").read()
        qm.set_sans_serif(["Nope", "Arial", "liberation sans"])
        out["name2"] = qm.resolved_font_name()
        out["variants2"] = variants()
        out["regular_is_published_file2"] = qm.body_font_bytes() == open({str(LIBERATION / "LiberationSans-Regular.ttf")!r}, "rb").read()
        s = qm.Scene(10, 10)
        out["missing"] = s.missing_glyphs("{STAR}{FORALL}")
        out["runs"] = run_fonts("a{FORALL}b")
        """,
        fontenv["empty"],
    )
    assert out["name"] == "Liberation Sans" and out["variants"] == EMBEDDED_NAMES
    assert out["name2"] == "Liberation Sans" and out["variants2"] == FIXED_NAMES
    assert out["regular_is_published_file"] and out["regular_is_published_file2"]
    # the only fallback face is the math face
    assert out["missing"] == [STAR]
    assert out["runs"] == [["a", "LiberationSans"], [FORALL, "FiraMath-Regular"], ["b", "LiberationSans"]]


def test_host_family_resolution(fontenv):
    out = run_isolated(
        """
        out["default"] = variants()
        for fams in (["QmUpright"], ["qmupright"], ["QmBroken", "QmTruncated", "QmAbsent", "QmUpright"],
                     ["QmWeights"], ["QmSlant"], ["QmTypo"], ["QmNested"], ["QmBare", "QmUpright"]):
            qm.set_sans_serif(fams)
            out[",".join(fams)] = [qm.resolved_font_name(), variants()]
        """,
        fontenv["named"],
    )
    assert out["default"] == EMBEDDED_NAMES  # no Arial or Helvetica: Liberation Sans, found embedded
    assert out["QmUpright"] == ["QmUpright", ["QmUpright-Regular"] * 4]  # the family wins over the style
    assert out["qmupright"] == ["Liberation Sans", FIXED_NAMES]  # family names are case-sensitive
    assert out["QmBroken,QmTruncated,QmAbsent,QmUpright"] == ["QmUpright", ["QmUpright-Regular"] * 4]
    # CSS weight rule: 400 -> lighter before heavier (300); 700 -> heavier, else the nearest lighter (600)
    assert out["QmWeights"][1] == ["QmWeights-Light", "QmWeights-SemiBold", "QmWeights-Light", "QmWeights-SemiBold"]
    # italic falls back to oblique; style is chosen before weight
    assert out["QmSlant"][1] == ["QmSlant-Regular", "QmSlant-Bold", "QmSlant-Oblique", "QmSlant-Oblique"]
    assert out["QmTypo"] == ["QmTypo", ["QmTypo-Regular"] * 4]  # typographic family name
    assert out["QmNested"][0] == "QmNested"  # subdirectories are indexed
    assert out["QmBare,QmUpright"][0] == "QmBare"


def test_damaged_face_counts_as_not_found(fontenv):
    out = run_isolated(
        """
        s = qm.Scene(10, 10)
        for fams in (["QmBroken"], ["QmTruncated"]):
            qm.set_sans_serif(fams)
            out[fams[0]] = [qm.resolved_font_name(), variants()]
        qm.set_sans_serif(["QmBadCmap"])
        out["badcmap"] = [qm.resolved_font_name(), s.missing_glyphs("ab" + chr(0x4e00)), run_fonts("ab"),
                          s.measure_text("ab", 10) > 0]
        """,
        fontenv["named"],
    )
    assert out["QmBroken"] == ["Liberation Sans", FIXED_NAMES]
    assert out["QmTruncated"] == ["Liberation Sans", FIXED_NAMES]
    # a face whose character map is unreadable maps nothing: every character falls back
    name, missing, runs, measured = out["badcmap"]
    assert name == "QmBadCmap" and missing == ["\u4e00"] and measured
    assert runs == [["ab", "FiraMath-Regular"]]


def test_unicode_cmap_subtables_are_tried_in_table_order(fontenv):
    out = run_isolated(
        f"""
        qm.set_sans_serif(["QmSplitCmap"])
        out["missing"] = qm.Scene(10, 10).missing_glyphs("a{STAR}\\u2603")
        out["runs"] = run_fonts("a{STAR}")
        """,
        fontenv["named"],
    )
    # the star is only in the second Unicode subtable; the snowman only in a symbol one
    assert out["missing"] == ["\u2603"]
    assert out["runs"] == [["a" + STAR, "QmSplitCmap-Regular"]]


def test_set_sans_serif_invalidates_the_body_cache(fontenv):
    out = run_isolated(
        """
        s = qm.Scene(10, 10)
        seq = [qm.resolved_font_name()]
        qm.set_sans_serif(["QmUpright"])
        seq.append(qm.resolved_font_name())
        w_upright = s.measure_text("Hello", 10)
        qm.set_sans_serif(["QmUpright"])
        seq.append(qm.resolved_font_name())
        qm.set_sans_serif([])
        seq.append(qm.resolved_font_name())
        out["seq"] = seq
        out["same_width"] = w_upright == s.measure_text("Hello", 10)
        out["body_runs"] = run_fonts("x")
        """,
        fontenv["named"],
    )
    assert out["seq"] == ["Liberation Sans", "QmUpright", "QmUpright", "Liberation Sans"]
    assert out["same_width"]  # a renamed copy of the same face
    assert out["body_runs"] == [["x", "LiberationSans"]]


def test_italic_text_in_a_family_without_italics_is_upright(fontenv):
    out = run_isolated(
        """
        qm.set_sans_serif(["QmUpright"])
        out["runs"] = [run_fonts("Hi", font=k) for k in ("body", "body-italic", "body-bolditalic")]
        """,
        fontenv["named"],
    )
    assert out["runs"] == [[["Hi", "QmUpright-Regular"]]] * 3


def test_vertical_metrics_defaults_without_post_and_os2(fontenv):
    out = run_isolated(
        """
        qm.set_sans_serif(["QmBare"])
        s = qm.Scene(10, 10)
        out["deco"] = s.text_decorations(10)
        out["vm"] = s.font_vmetrics(10)
        """,
        fontenv["named"],
    )
    assert out["deco"] == pytest.approx([1.0, 0.5, -2.5, 0.5], rel=1e-6)
    # hhea of Liberation Sans: 1854 / -434 / 67 at 2048 units per em
    assert out["vm"] == pytest.approx([18540 / 2048, 4340 / 2048, 670 / 2048], rel=1e-6)


@pytest.mark.skipif(not DEJAVU.exists(), reason="DejaVu Sans not installed")
def test_fallback_faces_are_tried_in_order(fontenv):
    out = run_isolated(
        f"""
        s = qm.Scene(10, 10)
        out["runs"] = run_fonts("a{FORALL}{STAR}b \\u2708")
        out["missing"] = s.missing_glyphs("{STAR}\\u2708\\u4e00")
        """,
        fontenv["with_dejavu"],
    )
    # the math face comes first, then the host's DejaVu Sans
    assert out["runs"] == [
        ["a", "LiberationSans"],
        [FORALL, "FiraMath-Regular"],
        [STAR, "DejaVuSans"],
        ["b ", "LiberationSans"],
        ["\u2708", "DejaVuSans"],
    ]
    assert out["missing"] == ["\u4e00"]


def test_first_fallback_is_the_math_face_at_first_use(fontenv):
    out = run_isolated(
        f"""
        s = qm.Scene(10, 10)
        qm.set_mathtext_fontset("stix")
        out["first"] = run_fonts("a{STAR}")
        qm.set_mathtext_fontset("sans")
        out["later"] = run_fonts("a{STAR}")
        out["math"] = run_fonts("x", font="math")
        out["missing"] = s.missing_glyphs("{STAR}")
        """,
        fontenv["empty"],
    )
    assert out["first"] == [["a", "LiberationSans"], [STAR, "STIXTwoMath-Regular"]]
    assert out["later"] == out["first"]  # the fallback list is never rebuilt
    assert out["math"] == [["x", "FiraMath-Regular"]]
    assert out["missing"] == []


def test_switching_to_stix_after_first_use_keeps_fira_fallback(fontenv):
    out = run_isolated(
        f"""
        s = qm.Scene(10, 10)
        run_fonts("a")
        qm.set_mathtext_fontset("stix")
        out["runs"] = run_fonts("a{STAR}{FORALL}")
        out["math"] = run_fonts("x", font="math")
        out["missing"] = s.missing_glyphs("{STAR}")
        """,
        fontenv["empty"],
    )
    assert out["runs"] == [["a" + STAR, "LiberationSans"], [FORALL, "FiraMath-Regular"]]
    assert out["math"] == [["x", "STIXTwoMath-Regular"]]
    assert out["missing"] == [STAR]


def test_configuration_without_directories_uses_fixed_directories(fontenv):
    out = run_isolated(
        """
        qm.set_sans_serif(["QmHome"])
        out["name"] = qm.resolved_font_name()
        qm.set_sans_serif(["QmUpright"])
        out["not_scanned"] = qm.resolved_font_name()
        """,
        fontenv["none"],
        home=fontenv["home"],
    )
    assert out["name"] == "QmHome"  # $HOME/.fonts
    assert out["not_scanned"] == "Liberation Sans"  # the test folder is not a fixed directory


def test_missing_configuration_file_does_not_fail(fontenv):
    out = run_isolated(
        """
        out["name"] = qm.resolved_font_name()
        out["w"] = qm.Scene(10, 10).measure_text("Hi", 10)
        """,
        fontenv["root"] / "no-such.conf",
    )
    assert out["name"] and out["w"] > 0


# ---------------------------------------------------------------- fontconfig: host fallback and equal faces

HAN = "\u4e00"  # in none of the fixed faces


@pytest.fixture(scope="module")
def hostenv(tmp_path_factory):
    """A folder with a face that covers HAN (a renamed Liberation Sans with one more
    character) and two files of one family and style that differ only in revision."""
    if not LIBERATION.is_dir():
        pytest.skip("Liberation Sans files not installed")
    root = tmp_path_factory.mktemp("hostenv")
    reg = LIBERATION / "LiberationSans-Regular.ttf"
    han = TTFont(make_face(reg, root / "han" / "QmHan-Regular.ttf", "QmHan", "Regular"))
    best = han.getBestCmap()
    han["cmap"].tables = [cmap_subtable(3, 1, {**best, ord(HAN): best[ord("A")]})]
    han.save(root / "han" / "QmHan-Regular.ttf")
    twins = {}
    # "a" sorts first in directory order; fontconfig prefers the higher revision in "b"
    for sub, rev in (("a", 1.0), ("b", 2.0)):
        f = TTFont(make_face(reg, root / "twin" / sub / "QmTwin-Regular.ttf", "QmTwin", "Regular"))
        f["head"].fontRevision = rev
        f["name"].setName(f"QmTwin-Rev{int(rev)}", 6, 3, 1, 0x409)
        f["name"].setName(f"QmTwin-Rev{int(rev)}", 6, 1, 0, 0)
        f.save(root / "twin" / sub / "QmTwin-Regular.ttf")
        twins[sub] = root / "twin" / sub / "QmTwin-Regular.ttf"
    (root / "empty").mkdir()
    return {
        "han": conf_file(root / "han.conf", [root / "han"]),
        "twin": conf_file(root / "twin.conf", [root / "twin"]),
        "empty": conf_file(root / "empty.conf", [root / "empty"]),
        "twins": twins,
    }


def test_host_face_draws_what_the_fixed_faces_lack(hostenv):
    out = run_isolated(
        f"""
        s = qm.Scene(10, 10)
        out["missing"] = s.missing_glyphs("a{HAN}\\U000f0000")
        out["runs"] = run_fonts("a{HAN}b {HAN}")
        s = qm.Scene(100, 100)
        s.add_text(0, 20, "{HAN}", 10)
        s.add_text(0, 40, "x{HAN}", 10)
        out["rules"] = s.to_svg().count("@font-face")
        """,
        hostenv["han"],
    )
    assert out["missing"] == ["\U000f0000"]
    assert out["runs"] == [["a", "LiberationSans"], [HAN, "QmHan-Regular"], ["b ", "LiberationSans"], [HAN, "QmHan-Regular"]]
    # the host face is read once: both texts share one embedded file
    assert out["rules"] == 2


def test_without_a_covering_host_face_the_character_is_missing(hostenv):
    out = run_isolated(
        f"""
        s = qm.Scene(10, 10)
        out["missing"] = s.missing_glyphs("a{HAN}")
        out["runs"] = run_fonts("a{HAN}b")
        """,
        hostenv["empty"],
    )
    assert out["missing"] == [HAN]
    assert out["runs"] == [["a" + HAN + "b", "LiberationSans"]]


def test_equal_faces_are_chosen_as_fc_match_chooses(hostenv):
    env = dict(os.environ, FONTCONFIG_FILE=str(hostenv["twin"]))
    fc = subprocess.run(["fc-match", "-f", "%{file}", "QmTwin"], env=env, capture_output=True, text=True, timeout=60)
    if fc.returncode != 0:
        pytest.skip("fc-match is not installed")
    out = run_isolated(
        """
        qm.set_sans_serif(["QmTwin"])
        out["variants"] = variants()
        out["bytes"] = base64.b64encode(qm.body_font_bytes()).decode()
        """,
        hostenv["twin"],
    )
    assert fc.stdout == str(hostenv["twins"]["b"])
    assert out["variants"][0] == "QmTwin-Rev2"
    assert base64.b64decode(out["bytes"]) == hostenv["twins"]["b"].read_bytes()
