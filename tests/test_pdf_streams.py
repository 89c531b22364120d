"""PDF stream compression: every Flate stream of a document is one complete zlib
stream (header, blocks, Adler-32, nothing after it) whose decompressed bytes are
exactly what the writer produced before streams were compressed in parallel
pieces. The reference digests below were taken from the single-threaded zlib
writer's documents; regenerate them with `python tests/test_pdf_streams.py`
only when the drawn content itself is meant to change. Image samples are
digested after their PNG predictors are undone, so the references also show
that predictors changed no pixel.

Font programs depend on the host's HarfBuzz subsetter, so they are checked by
structure (their declared uncompressed length, and fontTools reading them)
rather than by digest."""

import hashlib
import io
import os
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


def _walk_scene(n, seed):
    """A random walk of n points across the page: number text that does not repeat."""
    y, ys = 0.0, []
    for _ in range(n):
        seed = (seed * 1103515245 + 12345) % 2**31
        y += seed / 2**31 - 0.5
        ys.append(y)
    lo, hi = min(ys), max(ys)
    s = qm.Scene(W, H)
    s.add_line_xform([i / n for i in range(n)], ys, W, 0.0, -H / (hi - lo), H * hi / (hi - lo), (31, 119, 180, 255), 1.0, simplify=False)
    return s


def scene_dense_line():
    # several compression pieces long
    return _walk_scene(90_000, 12345)


def scene_medium_line():
    # under one compression piece, yet long enough to be cut in two or more
    return _walk_scene(20_000, 777)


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
    "dense_line": scene_dense_line,
    "medium_line": scene_medium_line,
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
    'dense_line': ['c3de53a9f8d53836'],
    'line': ['e7759761fb169553'],
    'medium_line': ['2bff66ea7af42966'],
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


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unpredict(data, columns, colors):
    """Undoes PNG predictors (a filter-type byte, then the row filtered) on 8-bit
    samples of `colors` components, rows of `columns` pixels."""
    stride = columns * colors
    assert len(data) % (stride + 1) == 0, "not a whole number of predicted rows"
    out = bytearray()
    prior = bytearray(stride)
    for at in range(0, len(data), stride + 1):
        kind, row = data[at], bytearray(data[at + 1 : at + 1 + stride])
        if kind == 1:
            for x in range(colors, stride):
                row[x] = (row[x] + row[x - colors]) & 255
        elif kind == 2:
            row = bytearray((r + p) & 255 for r, p in zip(row, prior))
        elif kind == 3:
            for x in range(stride):
                left = row[x - colors] if x >= colors else 0
                row[x] = (row[x] + ((left + prior[x]) >> 1)) & 255
        elif kind == 4:
            for x in range(stride):
                if x >= colors:
                    row[x] = (row[x] + _paeth(row[x - colors], prior[x], prior[x - colors])) & 255
                else:
                    row[x] = (row[x] + prior[x]) & 255
        else:
            assert kind == 0, f"unknown PNG filter type {kind}"
        out += row
        prior = row
    return bytes(out)


def decode(dictionary, data):
    """A Flate stream's bytes with its PNG predictors, if any, undone."""
    raw = inflate(data)
    m = re.search(r"/DecodeParms << /Predictor (\d+) /Colors (\d+) /BitsPerComponent 8 /Columns (\d+) >>", dictionary)
    if m is None:
        assert "/DecodeParms" not in dictionary and "/Predictor" not in dictionary
        return raw
    assert int(m.group(1)) >= 10, "PNG predictors have numbers 10 to 15"
    return unpredict(raw, int(m.group(3)), int(m.group(2)))


def is_font_program(dictionary):
    return "/Length1" in dictionary or "/CIDFontType0C" in dictionary or "/Type1C" in dictionary


def stream_digests(doc):
    digests = []
    for _num, dictionary, data in streams(doc):
        if "/FlateDecode" not in dictionary or is_font_program(dictionary):
            continue
        digests.append(hashlib.sha256(decode(dictionary, data)).hexdigest()[:16])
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
            found["/DeviceGray" in dictionary] = decode(dictionary, data)
    assert found[False] == px[..., :3].tobytes()
    assert found[True] == px[..., 3].tobytes()


def _five_filter_image(w=60, h=50):
    # bands that the row filter choice meets as None, Sub, Up, Average and Paeth
    np = pytest.importorskip("numpy")
    yy, xx = np.mgrid[0:h, 0:w]
    bands = [
        np.random.default_rng(5).integers(0, 256, (h, w)),
        (xx * 4) % 256 + 0 * yy,
        (yy * 5) % 256 + 0 * xx,
        (xx * 3 + yy * 3) % 256,
        ((xx * xx + yy * yy) // 7) % 256,
    ]
    px = np.zeros((h * len(bands), w, 4), np.uint8)
    for i, band in enumerate(bands):
        for c in range(3):
            px[i * h : (i + 1) * h, :, c] = (band + 40 * c) % 256
    px[..., 3] = (np.arange(w) * 4 + 3) % 256  # translucent: a soft mask too
    return px


def _image_streams(doc, w, h):
    """{"rgb" | "alpha": (object number, dictionary, raw data)} of the w x h image."""
    found = {}
    for num, dictionary, data in streams(doc):
        if f"/Width {w} /Height {h}" in dictionary:
            found["alpha" if "/DeviceGray" in dictionary else "rgb"] = (num, dictionary, data)
    return found


def test_predicted_rows_decode_like_png():
    # all five row filters occur; our decoder and Pillow's PNG decoder, reading
    # the same zlib stream as a PNG's image data, give back the pixels
    Image = pytest.importorskip("PIL.Image")
    px = _five_filter_image()
    h, w = px.shape[:2]
    s = qm.Scene(w, h)
    s.add_image(px.tobytes(), w, h, 0, 0, w, h)
    found = _image_streams(s.to_pdf(), w, h)
    for key, colors, mode, want in (("rgb", 3, "RGB", px[..., :3]), ("alpha", 1, "L", px[..., 3])):
        _num, dictionary, data = found[key]
        assert f"/Predictor 15 /Colors {colors} /BitsPerComponent 8 /Columns {w}" in dictionary
        raw = inflate(data)
        if key == "rgb":
            assert {raw[y * (w * colors + 1)] for y in range(h)} == {0, 1, 2, 3, 4}
        assert unpredict(raw, w, colors) == want.tobytes()
        png = _png_of_zlib(data, w, h, 2 if colors == 3 else 0)
        with Image.open(io.BytesIO(png)) as im:
            assert im.mode == mode and im.tobytes() == want.tobytes()


def _png_of_zlib(zdata, w, h, color_type):
    def chunk(kind, body):
        return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")

    ihdr = w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([8, color_type, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zdata) + chunk(b"IEND", b"")


def _run_tool(cmd, cwd=None):
    r = subprocess.run(cmd, capture_output=True, timeout=120, cwd=cwd)
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    return r.stdout


@pytest.mark.parametrize("shape", ["five_filters", "photo"])
def test_viewers_decode_the_same_samples(shape, tmp_path):
    # poppler, MuPDF and qpdf undo the predictors to exactly the image's pixels
    from viewers import need

    np = pytest.importorskip("numpy")
    Image = pytest.importorskip("PIL.Image")
    if shape == "five_filters":
        px = _five_filter_image()
    else:
        # the benchmark's kind of picture: gradients, a pattern and noise, opaque
        rng = np.random.default_rng(11)
        yy, xx = np.mgrid[0:300, 0:400]
        px = np.empty((300, 400, 4), np.uint8)
        px[..., 0], px[..., 1], px[..., 2], px[..., 3] = xx * 255 // 400, yy * 255 // 300, (xx ^ yy) & 255, 255
        px[..., :3] = np.clip(px[..., :3].astype(int) + rng.integers(-8, 9, size=(300, 400, 3)), 0, 255)
    h, w = px.shape[:2]
    s = qm.Scene(w, h)
    s.add_image(px.tobytes(), w, h, 0, 0, w, h)
    doc = s.to_pdf()
    src = tmp_path / "in.pdf"
    src.write_bytes(doc)
    found = _image_streams(doc, w, h)
    translucent = "alpha" in found
    assert translucent == (shape == "five_filters")

    def load(path):
        with Image.open(path) as im:
            return np.asarray(im).copy()

    # poppler: the image, then its soft mask
    _run_tool([need("pdfimages"), "-png", str(src), str(tmp_path / "pop")])
    assert (load(tmp_path / "pop-000.png") == px[..., :3]).all()
    if translucent:
        assert (load(tmp_path / "pop-001.png") == px[..., 3]).all()
    # MuPDF writes each image object, the soft mask too, as a file of its own
    out = tmp_path / "mu"
    out.mkdir()
    _run_tool([need("mutool"), "extract", "-r", str(src)], cwd=out)
    for key, mode, want in (("rgb", "RGB", px[..., :3]), ("alpha", "L", px[..., 3])):
        if key in found:
            with Image.open(out / f"image-{found[key][0]:04d}.png") as im:
                assert (np.asarray(im.convert(mode)) == want).all()
    # qpdf reads the stream data through its filters
    qpdf = need("qpdf")
    for key, want in (("rgb", px[..., :3]), ("alpha", px[..., 3])):
        if key in found:
            data = _run_tool([qpdf, f"--show-object={found[key][0]}", "--filtered-stream-data", str(src)])
            assert data == want.tobytes()


@pytest.mark.parametrize("kind", ["gradient", "photo"])
def test_image_streams_beat_plain_deflate(kind):
    # predictors are worth having: the stream is well below zlib's plain deflate
    np = pytest.importorskip("numpy")
    h, w = 400, 500
    yy, xx = np.mgrid[0:h, 0:w]
    px = np.empty((h, w, 4), np.uint8)
    px[..., 0], px[..., 1], px[..., 2], px[..., 3] = xx * 255 // w, yy * 255 // h, (xx + 2 * yy) % 256, 255
    if kind == "photo":
        noise = np.random.default_rng(3).integers(-6, 7, size=(h, w, 3))
        px[..., :3] = np.clip(px[..., :3].astype(int) + noise, 0, 255)
    s = qm.Scene(w, h)
    s.add_image(px.tobytes(), w, h, 0, 0, w, h)
    _num, _dictionary, data = _image_streams(s.to_pdf(), w, h)["rgb"]
    assert len(data) < 0.8 * len(zlib.compress(px[..., :3].tobytes(), 6))


def test_tiny_images_keep_the_smaller_form():
    # a few pixels gain nothing from a filter byte per row: whichever form is
    # written, it decodes to the pixels and is no larger than plain deflate
    for w, h in ((1, 1), (3, 40), (40, 1)):
        px = bytes((7 * i) % 256 for i in range(w * h * 4))
        s = qm.Scene(50, 50)
        s.add_image(px, w, h, 0, 0, w, h)
        found = _image_streams(s.to_pdf(dpi=72), w, h)
        _num, dictionary, data = found["rgb"]
        rgb = b"".join(px[i : i + 3] for i in range(0, len(px), 4))
        assert decode(dictionary, data) == rgb
        assert len(data) <= len(zlib.compress(rgb, 9)) + 16


def test_documents_do_not_depend_on_the_worker_count():
    # the same scenes exported by a process limited to one processor
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no processor affinity here")
    code = (
        "import os, sys, hashlib; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))});"
        "sys.path.insert(0, %r); import test_pdf_streams as t;"
        "print(hashlib.sha256(b''.join(f().to_pdf() for f in (t.scene_long_line, t.scene_dense_line, t.scene_image))).hexdigest())"
        % os.path.dirname(os.path.abspath(__file__))
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=300, env=dict(os.environ))
    assert r.returncode == 0, r.stderr.decode(errors="replace")[-2000:]
    here = hashlib.sha256(b"".join(f().to_pdf() for f in (scene_long_line, scene_dense_line, scene_image))).hexdigest()
    assert r.stdout.decode().strip() == here


@pytest.mark.parametrize("name, least", [("long_line", 1 << 20), ("dense_line", 1 << 20), ("medium_line", 256 << 10)])
def test_long_content_compresses_at_least_as_well_as_zlib(name, least):
    # long content streams are cut into pieces, and pieces of dense number text
    # into short stretches; text that repeats (long_line's wave) must keep its
    # matches across them, and neither kind may come out larger than zlib's
    # one-piece stream at the same level
    saved = qm.get_sans_serif()
    try:
        doc = SCENES[name]().to_pdf()
    finally:
        qm.set_sans_serif(saved)
    (_num, _dictionary, data), = streams(doc)
    raw = inflate(data)
    assert len(raw) > least
    assert len(data) <= len(zlib.compress(raw, 6))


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


def test_kept_font_programs_match_each_document():
    # Font programs cut for one document are kept for later ones, keyed by the
    # font file and the glyphs drawn. More texts than programs are kept, the first
    # ones again once theirs were dropped, and two font files with the same
    # texts: every document must carry its own font cut to its own glyphs.
    from fontTools.ttLib import TTFont

    texts = [chr(0xC0 + i) + chr(0xC1 + i) for i in range(40)]
    saved = qm.get_sans_serif()
    try:
        for family in ("DejaVu Sans", "Liberation Sans"):
            qm.set_sans_serif([family])
            whole = TTFont(io.BytesIO(qm.body_font_bytes()))
            cmap, order = whole.getBestCmap(), whole.getGlyphOrder()
            gid = {c: order.index(cmap[ord(c)]) for t in texts for c in t}
            for text in texts + texts[:3]:
                s = qm.Scene(100, 30)
                s.add_text(0, 20, text, 10)
                doc = s.to_pdf()
                (program,) = [inflate(d) for _n, dic, d in streams(doc) if is_font_program(dic)]
                cut = TTFont(io.BytesIO(program))
                glyf, cut_order = cut["glyf"], cut.getGlyphOrder()
                # glyph ids are kept: the program ends at the highest one drawn
                drawn = {g for g in gid.values() if g < len(cut_order) and glyf[cut_order[g]].numberOfContours != 0}
                assert drawn == {gid[c] for c in text}
                assert re.search(rb"/BaseFont /[A-Z]{6}\+" + family.replace(" ", "").encode(), doc)
    finally:
        qm.set_sans_serif(saved)
