"""PDF stream compression: every Flate stream of a document is one complete zlib
stream (header, blocks, Adler-32, nothing after it) whose decompressed bytes are
exactly what the writer produced before streams were compressed in parallel
pieces. The reference digests below were taken from the single-threaded zlib
writer's documents; regenerate them with `python tests/test_pdf_streams.py`
only when the drawn content itself is meant to change.

Font programs depend on the host's HarfBuzz subsetter, so they are checked by
structure (their declared uncompressed length, and fontTools reading them)
rather than by digest."""

import hashlib
import io
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

import pytest

import _quillmar_core as qm

W, H = 400.0, 300.0


def _wave(n, period=997, scale=1.0):
    # integer-built data, the same on every machine and numpy version
    return [((i * 7919) % period) / period * scale for i in range(n)]


def _line(n):
    xs = [i / n for i in range(n)]
    ys = _wave(n)
    return xs, ys


def scene_line():
    s = qm.Scene(W, H)
    xs, ys = _line(2000)
    s.add_line_xform(xs, ys, W, 0.0, -H, H, (31, 119, 180, 255), 1.5, simplify=False)
    s.add_path([(10, 10), (100, 40), (60, 90)], stroke_color=(0, 0, 0, 255), fill_color=(200, 10, 10, 128), close=True, dash=[3.0, 2.0])
    return s


def scene_long_line():
    # content far beyond one compression piece
    s = qm.Scene(W, H)
    xs, ys = _line(120_000)
    s.add_line_xform(xs, ys, W, 0.0, -H, H, (31, 119, 180, 255), 0.5, simplify=False)
    return s


def scene_scatter():
    s = qm.Scene(W, H)
    n = 3000
    xs, ys = _wave(n, 983), _wave(n, 991)
    colors = [((i * 37) % 256, (i * 91) % 256, (i * 53) % 256, 255) for i in range(n)]
    s.add_markers_xform_colored(xs, ys, W, 0.0, -H, H, "o", 5.0, colors, edge_color=(0, 0, 0, 255), edge_width=0.5)
    s.add_markers_xform(xs[:500], ys[:500], W, 0.0, -H, H, "s", 4.0, (10, 200, 30, 200))
    return s


def scene_image():
    s = qm.Scene(W, H)
    w, h = 640, 480  # more than one compression piece of pixels
    rgba = bytes(((x * 3 + y) % 256 if c < 3 else (255 if (x // 16 + y // 16) % 2 else 128)) for y in range(h) for x in range(w) for c in range(4))
    s.add_image(rgba, w, h, 10, 10, 200, 150)
    values = [((i * 31) % 101) / 100.0 for i in range(64 * 48)]
    values[5] = float("nan")
    lut = qm.colormap_rgba_lut(qm.colormap_table("viridis"), 1.0)
    s.add_colormapped_image(values, 64, 48, 0.0, 1.0, lut, True, 220, 10, 170, 130)
    return s


def scene_text():
    qm.set_sans_serif(["Liberation Sans"])
    s = qm.Scene(W, H)
    for i in range(40):
        s.add_text(10 + (i % 4) * 95, 20 + (i // 4) * 25, f"label {i} \u00e9\u00df", 9.0 + i % 3)
    return s


def scene_math():
    s = qm.Scene(W, H)
    s.add_math(20, 60, r"$\int_0^\infty e^{-x^2}\,dx = \frac{\sqrt{\pi}}{2}$", 14.0)
    s.add_math(20, 140, r"$\sum_{k=1}^{n} \alpha_k \left(\frac{a}{b}\right)^2$", 12.0)
    return s


def scene_groups():
    s = qm.Scene(W, H)
    s.begin_group(1, 0, 0, 1, 10, 20, clip=(0, 0, 200, 150), opacity=0.5)
    s.add_path([(0, 0), (300, 200), (0, 200)], fill_color=(0, 0, 255, 255), close=True)
    s.begin_group(0.5, 0, 0, 0.5, 50, 50, clip_circle=(60, 60, 40))
    xs, ys = _line(500)
    s.add_line_xform(xs, ys, 200.0, 0.0, -100.0, 100.0, (255, 0, 0, 255), 2.0, simplify=False)
    s.end_group()
    s.end_group()
    return s


SCENES = {
    "line": scene_line,
    "long_line": scene_long_line,
    "scatter": scene_scatter,
    "image": scene_image,
    "text": scene_text,
    "math": scene_math,
    "groups": scene_groups,
}

# sha256 (first 16 hex digits) of each decompressed non-font stream, in object order.
REFERENCE = {
    'groups': ['72f99259e3273706', 'a2bc7fff9fb1394e'],
    'image': ['ea3bb617a3a11c79', '2054e2a97c0d067f', 'a7bfceb22d7265d9', '4ba5a527d367217a', '171cbaa1d63a4cdb'],
    'line': ['e7759761fb169553'],
    'long_line': ['81125471011266cc'],
    'math': ['8e4ea8bef10fbe93', 'b1d78588776f9ecd', '3add94812a762e30', 'ea1eeca1e3aa86f9'],
    'scatter': ['af997d705b369e88', 'e225d6d47133dadc'],
    'text': ['2f43035a55166495', '5a1e4e4a8b953d94'],
}

STREAM = re.compile(rb"(\d+) 0 obj\n<<((?:(?!endobj).)*?) /Length (\d+) >>\nstream\n", re.S)


def streams(doc):
    """(object number, dictionary text, raw data) of every stream object."""
    out = []
    for m in STREAM.finditer(doc):
        start = m.end()
        n = int(m.group(3))
        assert doc[start + n : start + n + 10] == b"\nendstream", f"object {m.group(1)}: /Length does not end the data"
        out.append((int(m.group(1)), m.group(2).decode("latin-1"), doc[start : start + n]))
    return out


def inflate(data):
    """Decompresses one zlib stream, insisting on a complete stream with nothing after it."""
    d = zlib.decompressobj()
    out = d.decompress(data) + d.flush()
    assert d.eof, "zlib stream does not end"
    assert d.unused_data == b"", "bytes after the zlib stream"
    return out


def is_font_program(dictionary):
    return "/Length1" in dictionary or "/CIDFontType0C" in dictionary or "/Type1C" in dictionary


def stream_digests(doc):
    digests = []
    for _num, dictionary, data in streams(doc):
        if "/FlateDecode" not in dictionary or is_font_program(dictionary):
            continue
        digests.append(hashlib.sha256(inflate(data)).hexdigest()[:16])
    return digests


@pytest.fixture(scope="module", params=sorted(SCENES))
def document(request):
    saved = qm.get_sans_serif()
    try:
        scene = SCENES[request.param]()
    finally:
        qm.set_sans_serif(saved)
    return request.param, scene.to_pdf()


def test_streams_decompress_to_the_reference(document):
    name, doc = document
    assert stream_digests(doc) == REFERENCE[name]


def test_every_flate_stream_is_complete(document):
    _name, doc = document
    found = streams(doc)
    assert found
    for num, dictionary, data in found:
        if "/FlateDecode" not in dictionary:
            continue
        assert data[0] & 0x0F == 8 and (data[0] << 8 | data[1]) % 31 == 0, f"object {num}: no zlib header"
        raw = inflate(data)
        if "/Length1" in dictionary:
            assert int(re.search(r"/Length1 (\d+)", dictionary).group(1)) == len(raw)


def test_font_programs_read_back(document):
    name, doc = document
    fonts = [inflate(d) for _n, dic, d in streams(doc) if is_font_program(dic)]
    if name not in ("text", "math"):
        assert fonts == []
        return
    ttlib = pytest.importorskip("fontTools.ttLib")
    cff = pytest.importorskip("fontTools.cffLib")
    assert fonts
    for program in fonts:
        if program[:4] in (b"\x00\x01\x00\x00", b"OTTO", b"true"):
            assert ttlib.TTFont(io.BytesIO(program))["maxp"].numGlyphs > 1
        else:
            fs = cff.CFFFontSet()
            fs.decompile(io.BytesIO(program), None)
            assert len(fs[0].charset) > 1


def test_qpdf_check_is_clean(document):
    qpdf = shutil.which("qpdf")
    if qpdf is None:
        pytest.skip("qpdf is not installed")
    _name, doc = document
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(doc)
        f.flush()
        r = subprocess.run([qpdf, "--check", f.name], capture_output=True, timeout=120)
    assert r.returncode == 0, r.stdout.decode() + r.stderr.decode()
    assert b"WARNING" not in r.stdout + r.stderr


@pytest.mark.parametrize(
    "kind",
    ["noise", "gradient", "flat"],  # nearly incompressible, ordinary, very redundant
)
@pytest.mark.parametrize("size", [(700, 600), (37, 5), (1200, 900)])
def test_image_streams_hold_the_pixels(kind, size):
    # an image drawn at its own size is embedded as is: the streams must give back
    # exactly its colour and alpha planes, however many pieces they were cut into
    np = pytest.importorskip("numpy")
    w, h = size
    if kind == "noise":
        px = np.random.default_rng(w * h).integers(0, 256, size=(h, w, 4), dtype=np.uint8)
    elif kind == "gradient":
        yy, xx = np.mgrid[0:h, 0:w]
        px = np.stack([xx % 256, yy % 256, (xx * yy) % 251, 128 + (xx + yy) % 128], axis=-1).astype(np.uint8)
    else:
        px = np.full((h, w, 4), 200, dtype=np.uint8)
    s = qm.Scene(w, h)
    s.add_image(px.tobytes(), w, h, 0, 0, w, h)
    found = {}
    for _num, dictionary, data in streams(s.to_pdf()):
        if f"/Width {w} /Height {h}" in dictionary:
            found["/DeviceGray" in dictionary] = inflate(data)
    assert found[False] == px[..., :3].tobytes()
    assert found[True] == px[..., 3].tobytes()


def test_documents_repeat_byte_for_byte():
    # pieces are compressed on several threads; the bytes must not depend on timing
    scene = scene_long_line()
    first = scene.to_pdf()
    assert all(scene.to_pdf() == first for _ in range(3))


if __name__ == "__main__":
    saved = qm.get_sans_serif()
    ref = {}
    for key in sorted(SCENES):
        try:
            doc = SCENES[key]().to_pdf()
        finally:
            qm.set_sans_serif(saved)
        ref[key] = stream_digests(doc)
    sys.stdout.write("REFERENCE = {\n")
    for key, digests in ref.items():
        sys.stdout.write(f"    {key!r}: {digests!r},\n")
    sys.stdout.write("}\n")
