"""Blank and nearly blank pages: PNG pieces whose filtered bytes are almost all
zero (plain background, rows repeating the one above) are written as one block
of zero runs and literals instead of going through the match finder. They must
decode to exactly the filtered rows, chain across pieces, and keep the pixels."""
import io
import struct
import zlib

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q


def idat(data):
    out, pos = [], 8
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind, body = data[pos + 4 : pos + 8], data[pos + 8 : pos + 8 + n]
        assert struct.unpack(">I", data[pos + 8 + n : pos + 12 + n])[0] == zlib.crc32(kind + body)
        if kind == b"IDAT":
            out.append(body)
        pos += 12 + n
    return b"".join(out)


def inflate(data):
    """The filtered rows, checking that the stream ends where it should and its Adler-32."""
    z = idat(data)
    assert z[:2] == b"\x78\x9c"
    d = zlib.decompressobj(-15)
    raw = d.decompress(z[2:])
    assert d.eof and len(d.unused_data) == 4
    assert struct.unpack(">I", d.unused_data)[0] == zlib.adler32(raw)
    return raw


def sparse_block_header(z, offset=2):
    """(final, type, literal codes, distance codes) of the block starting at z[offset]."""
    bits = int.from_bytes(z[offset : offset + 4], "little")
    return bits & 1, (bits >> 1) & 3, ((bits >> 3) & 31) + 257, ((bits >> 8) & 31) + 1


def pixels(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


@pytest.mark.parametrize(
    "w, h, dpi, transparent",
    [(640, 480, 200.0, False), (640, 480, 200.0, True), (100, 50, 72.0, False), (3000, 20, 96.0, False),
     (50, 2000, 300.0, True), (4000, 4000, 10.0, False)],
)
def test_blank_page_round_trips(w, h, dpi, transparent):
    data = q.Scene(w, h).to_png(dpi=dpi, transparent=transparent)
    px = pixels(data)
    W, H = round(w * dpi / 72), round(h * dpi / 72)
    assert px.shape == (H, W, 4)
    assert (px == (0 if transparent else 255)).all()
    raw = inflate(data)
    assert len(raw) == H * (1 + 4 * W)


def test_blank_pieces_take_the_sparse_block_and_chain():
    data = q.Scene(640, 480).to_png(dpi=200.0)
    z = idat(data)
    final, kind, nlit, ndist = sparse_block_header(z)
    assert (final, kind, nlit, ndist) == (0, 2, 286, 2)
    # every non-final piece ends like a sync flush; the whole stream inflates
    assert z.count(b"\x00\x00\xff\xff") >= 30  # 9.5 MB of rows in 256 KiB pieces
    assert len(inflate(data)) == 1333 * (1 + 4 * 1778)
    # about as small as a general compressor makes it
    assert len(data) < 3 * len(zlib.compress(inflate(data), 6))


def image_scene(rgba):
    h, w, _ = rgba.shape
    s = q.Scene(w, h)
    s.add_image(np.ascontiguousarray(rgba).tobytes(), w, h, 0, 0, w, h)
    return s


# Gaps between single changed bytes in rows that otherwise repeat the one above,
# so the filtered rows hold zero runs of these lengths (deflate's length codes
# change at 3, 11, 19, ..., 227, 258).
GAPS = [1, 2, 3, 4, 10, 11, 18, 19, 226, 227, 228, 256, 257, 258, 259, 260, 261, 515, 516, 517, 1000]


@pytest.mark.parametrize("width", [300, 700])
@pytest.mark.parametrize("height", [40, 900])
def test_nearly_blank_images_round_trip(width, height):
    rng = np.random.default_rng(width + height)
    rgba = np.zeros((height, width, 4), np.uint8)
    rgba[0] = rng.integers(0, 256, (width, 4))  # one row of noise: literals
    rgba[..., 3] = 255
    rgba[1:] = rgba[0]
    flat = rgba.reshape(height, width * 4)
    for y in range(2, height, 4):
        # every fourth row, a few bytes changed from the row above, spaced by the gaps
        x = int(rng.integers(0, 8))
        for g in rng.permutation(GAPS)[: int(rng.integers(1, 4))]:
            x += int(g) + 1
            if x >= width * 4 or x % 4 == 3:
                continue
            flat[y:, x] = (int(flat[y - 1, x]) + 1 + int(rng.integers(0, 3))) % 256
    data = image_scene(rgba).to_png(dpi=72.0)
    assert np.array_equal(pixels(data), rgba)
    raw = inflate(data)
    assert len(raw) == height * (1 + 4 * width)
    if height == 900:
        # the first piece holds the noise; the second is nearly blank
        z = idat(data)
        second = z.index(b"\x00\x00\xff\xff") + 4
        assert sparse_block_header(z, second) == (0, 2, 286, 2)
