"""Scene.to_png: the file structure, the row filters, the piecewise zlib stream,
resolution handling, transparency and the interpreter lock."""
import io
import math
import struct
import threading
import zlib

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q

SIGNATURE = b"\x89PNG\r\n\x1a\n"
WHITE = (255, 255, 255, 255)
RED = (255, 0, 0, 255)


# ------------------------------------------------------------------ helpers


def chunks(data):
    """(type, data) of every chunk, checking the signature, lengths and CRCs."""
    assert data[:8] == SIGNATURE
    out, pos = [], 8
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + n]
        (crc,) = struct.unpack(">I", data[pos + 8 + n : pos + 12 + n])
        assert len(body) == n, "truncated chunk"
        assert crc == zlib.crc32(kind + body), f"bad CRC in {kind!r}"
        out.append((kind.decode("ascii"), body))
        pos += 12 + n
    assert pos == len(data)
    return out


def ihdr(data):
    (body,) = [b for k, b in chunks(data) if k == "IHDR"]
    return struct.unpack(">IIBBBBB", body)


def phys(data):
    (body,) = [b for k, b in chunks(data) if k == "pHYs"]
    return struct.unpack(">IIB", body)


def zlib_stream(data):
    return b"".join(b for k, b in chunks(data) if k == "IDAT")


def filtered_rows(data):
    """The inflated image data split into rows of 1 + 4 * width bytes."""
    w, h = ihdr(data)[:2]
    raw = zlib.decompress(zlib_stream(data))
    assert len(raw) == h * (1 + 4 * w)
    return [raw[i * (1 + 4 * w) : (i + 1) * (1 + 4 * w)] for i in range(h)]


def pixels(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


def expected_filters(rgba):
    """The filter each row should get: the lowest sum of |signed byte| over the
    five PNG filters, ties to the lower number (reference written with numpy)."""
    h, w, _ = rgba.shape
    rows = rgba.reshape(h, w * 4).astype(np.int32)
    prior = np.vstack([np.zeros((1, w * 4), np.int32), rows[:-1]])
    a = np.hstack([np.zeros((h, 4), np.int32), rows[:, :-4]])
    c = np.hstack([np.zeros((h, 4), np.int32), prior[:, :-4]])
    b = prior
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    paeth = np.where((pa <= pb) & (pa <= pc), a, np.where(pb <= pc, b, c))
    cands = [rows, rows - a, rows - b, rows - (a + b) // 2, rows - paeth]
    scores = []
    for f in cands:
        v = (f % 256).astype(np.int32)
        scores.append(np.where(v < 128, v, 256 - v).sum(axis=1))
    return list(np.argmin(np.stack(scores), axis=0))  # argmin keeps the first of ties


def image_scene(rgba):
    """A scene showing an RGBA array one pixel per pixel at 72 dpi."""
    h, w, _ = rgba.shape
    s = q.Scene(w, h)
    s.add_image(np.ascontiguousarray(rgba).tobytes(), w, h, 0, 0, w, h)
    return s


# ------------------------------------------------------------------ file structure


def test_one_pixel_file_layout():
    data = q.Scene(1, 1).to_png(dpi=72)
    kinds = [k for k, _ in chunks(data)]
    assert kinds == ["IHDR", "pHYs", "IDAT", "IEND"]
    # fixed offsets: IHDR at 8, pHYs at 33, IDAT at 54
    assert data[12:16] == b"IHDR" and data[37:41] == b"pHYs" and data[58:62] == b"IDAT"
    assert ihdr(data) == (1, 1, 8, 6, 0, 0, 0)
    assert phys(data) == (2835, 2835, 1)
    assert chunks(data)[-1] == ("IEND", b"")
    assert pixels(data).tolist() == [[list(WHITE)]]


@pytest.mark.parametrize(
    "dpi, size, ppm",
    [
        (72, (100, 50), 2835),
        (200, (278, 139), 7874),
        (144, (200, 100), 5669),
        (0, (100, 50), 2835),
        (-30, (100, 50), 2835),
        (math.inf, (100, 50), 2835),
        (math.nan, (100, 50), 2835),
    ],
)
def test_resolution_sets_size_and_phys(dpi, size, ppm):
    data = q.Scene(100, 50).to_png(dpi=dpi)
    assert ihdr(data)[:2] == size
    assert phys(data) == (ppm, ppm, 1)


@pytest.mark.parametrize("w, h, size", [(0, 0, (1, 1)), (0.2, 3, (1, 3)), (10.5, 2.5, (11, 3)), (-5, 4, (1, 4))])
def test_raster_size_rounds_half_away_and_is_at_least_one(w, h, size):
    assert ihdr(q.Scene(w, h).to_png(dpi=72))[:2] == size


def test_default_arguments():
    data = q.Scene(72, 36).to_png()
    assert ihdr(data)[:2] == (200, 100)
    assert phys(data)[0] == 7874


def test_zlib_stream_inflates_to_rows_with_matching_adler():
    rng = np.random.default_rng(1)
    rgba = rng.integers(0, 256, (37, 29, 4), dtype=np.uint8)
    rgba[..., 3] = 255
    data = image_scene(rgba).to_png(dpi=72)
    z = zlib_stream(data)
    assert z[:2] == b"\x78\x9c"
    d = zlib.decompressobj(-15)
    raw = d.decompress(z[2:])
    assert d.eof and len(d.unused_data) == 4
    assert len(raw) == 37 * (1 + 4 * 29)
    assert struct.unpack(">I", d.unused_data)[0] == zlib.adler32(raw)
    assert np.array_equal(pixels(data), rgba)


# ------------------------------------------------------------------ row filters


def test_filter_choice_matches_the_scoring_rule():
    rng = np.random.default_rng(7)
    h, w = 60, 50
    # rows of different character so that every filter wins somewhere
    ramp = (np.arange(w)[None, :, None] * 5 + np.arange(h)[:, None, None] * 3) % 256
    rgba = np.broadcast_to(ramp, (h, w, 4)).astype(np.uint8).copy()
    rgba[10:20] = rng.integers(0, 256, (10, w, 4), dtype=np.uint8)
    rgba[20:30] = rgba[19]
    rgba[30:40] = (np.arange(w)[:, None] * 7 % 256).astype(np.uint8)
    rgba[40:50, :, :3] = (rgba[39:49, :, :3].astype(int) + np.arange(w)[:, None]) % 256
    rgba[..., 3] = 255
    data = image_scene(rgba).to_png(dpi=72)
    assert np.array_equal(pixels(data), rgba)
    got = [r[0] for r in filtered_rows(data)]
    assert got == expected_filters(rgba)
    assert {0, 1, 2} <= set(got)


def test_filter_choice_with_flat_stretches_matches_the_scoring_rule():
    # Rows of solid runs (where only None pays), some copied from the row above
    # with a few edits, and alternating pixels where None wins: run
    # lengths and edit positions fall anywhere relative to 16-pixel blocks.
    # Exported transparent; the rule is checked on the pixels as written.
    rng = np.random.default_rng(11)
    h, w = 120, 300
    rgba = np.zeros((h, w, 4), np.uint8)
    for y in range(h):
        kind = y % 4
        if kind == 0:
            x = 0
            while x < w:
                n = int(rng.integers(1, 90))
                rgba[y, x : x + n] = rng.integers(0, 256, 4) if rng.random() < 0.7 else 255
                x += n
        elif kind == 1:
            rgba[y] = rgba[y - 1]
            for _ in range(int(rng.integers(0, 6))):
                x = int(rng.integers(0, w))
                rgba[y, x : x + int(rng.integers(1, 20))] = rng.integers(0, 256, 4)
        elif kind == 2:
            # transparent and white pixels in turn: None 2 per pixel, Sub 4
            rgba[y] = np.where((np.arange(w) + y) % 2 == 0, 255, 0)[:, None]
            x = int(rng.integers(0, w - 100))
            rgba[y, x : x + 100] = 0
        else:
            rgba[y] = rgba[y - 1]
            rgba[y, :, 0] = rgba[y, :, 0] + np.arange(w) % 3
    data = image_scene(rgba).to_png(dpi=72, transparent=True)
    got = [r[0] for r in filtered_rows(data)]
    assert got == expected_filters(pixels(data))
    assert {0, 1, 2} <= set(got)


@pytest.mark.parametrize("flat, expected", [(90, 0), (110, 1)])
def test_flat_runs_still_count_against_none(flat, expected):
    # Row 1: `flat` white pixels equal to the row above (None pays 4 each, every
    # other filter 0), then 200 pixels alternating transparent and white against
    # the opposite pattern above (None pays 2 each, every other filter 4); Sub
    # takes the ties.
    w = flat + 200
    alt = np.where(np.arange(200) % 2 == 0, 255, 0).astype(np.uint8)
    rgba = np.full((2, w, 4), 255, np.uint8)
    rgba[0, flat:] = (255 - alt)[:, None]
    rgba[1, flat:] = alt[:, None]
    data = image_scene(rgba).to_png(dpi=72, transparent=True)
    assert np.array_equal(pixels(data), rgba)
    got = [r[0] for r in filtered_rows(data)]
    assert got == expected_filters(rgba)
    assert got[1] == expected


def test_zero_rows_use_none_and_white_page_uses_sub_then_up():
    # transparent empty page: every byte 0, so every row scores 0 with None
    assert {r[0] for r in filtered_rows(q.Scene(20, 5).to_png(dpi=72, transparent=True))} == {0}
    # opaque white page: row 0 ties Sub and Paeth (Sub wins), then Up gives zeros
    rows = filtered_rows(q.Scene(20, 5).to_png(dpi=72))
    assert [r[0] for r in rows] == [1, 2, 2, 2, 2]
    assert rows[0][1:] == b"\xff" * 4 + b"\x00" * 76
    assert rows[1][1:] == b"\x00" * 80


# ------------------------------------------------------------------ parallel deflate pieces


def sync_point(z):
    """Uncompressed bytes before the first sync-flush marker, or None."""
    pos = z.find(b"\x00\x00\xff\xff", 2)
    if pos < 0:
        return None
    d = zlib.decompressobj(-15)
    head = d.decompress(z[2 : pos + 4])
    return len(head), d.eof


@pytest.mark.parametrize(
    "height, filtered, pieces",
    [(52428, 262140, 1), (52429, 262145, 2), (2 * 52429 + 1, 524295, 3)],
)
def test_image_data_is_cut_into_256_kib_pieces(height, filtered, pieces):
    # one pixel wide: each row is 5 filtered bytes
    data = q.Scene(1, height).to_png(dpi=72)
    z = zlib_stream(data)
    d = zlib.decompressobj(-15)
    raw = d.decompress(z[2:])
    assert len(raw) == filtered
    assert d.eof and struct.unpack(">I", d.unused_data)[0] == zlib.adler32(raw)
    marker = sync_point(z)
    if pieces == 1:
        assert marker is None
    else:
        # the first piece ends byte-aligned after exactly 262,144 bytes, not final
        assert marker == (262144, False)


def test_large_random_image_round_trips_across_pieces():
    rng = np.random.default_rng(3)
    rgba = rng.integers(0, 256, (300, 400, 4), dtype=np.uint8)  # 481,200 filtered bytes
    rgba[..., 3] = 255
    data = image_scene(rgba).to_png(dpi=72)
    assert np.array_equal(pixels(data), rgba)


# ------------------------------------------------------------------ transparency


def test_transparent_empty_page_is_all_zero():
    img = pixels(q.Scene(30, 20).to_png(dpi=72, transparent=True))
    assert not img.any()


def test_opaque_empty_page_is_all_white():
    img = pixels(q.Scene(30, 20).to_png(dpi=72))
    assert (img == 255).all()


def test_transparent_output_is_unpremultiplied():
    s = q.Scene(4, 4)
    s.add_path([(0, 0), (4, 0), (4, 4), (0, 4)], fill_color=(255, 0, 0, 128), close=True)
    s.add_path([(0, 0), (2, 0), (2, 2), (0, 2)], fill_color=(10, 200, 90, 51), close=True)
    img = pixels(s.to_png(dpi=72, transparent=True))
    # premultiplied (128, 0, 0, 128) is written as (255, 0, 0, 128)
    assert img[3, 3].tolist() == [255, 0, 0, 128]
    # two layers composited source-over, then divided by the result's alpha
    sa, da = 51 / 255, 128 / 255
    out_a = sa + da * (1 - sa)
    want = [(cs * sa + cd * da * (1 - sa)) / out_a for cs, cd in zip((10, 200, 90), (255, 0, 0))]
    got = img[0, 0].astype(int)
    assert abs(got[3] - out_a * 255) <= 1
    assert np.abs(got[:3] - np.array(want)).max() <= 2


def test_opaque_output_is_not_touched():
    s = q.Scene(4, 4)
    s.add_path([(0, 0), (4, 0), (4, 4), (0, 4)], fill_color=(255, 0, 0, 128), close=True)
    # on white: red at half alpha over white
    assert pixels(s.to_png(dpi=72))[2, 2].tolist() == [255, 127, 127, 255]


def test_transparent_must_be_bool():
    with pytest.raises(TypeError, match="argument 'transparent'"):
        q.Scene(1, 1).to_png(72, 1)


def test_dpi_type_error_names_argument():
    with pytest.raises(TypeError, match="argument 'dpi'"):
        q.Scene(1, 1).to_png("high")


# ------------------------------------------------------------------ raster limits


def test_raster_over_the_limit_fails_before_allocating():
    with pytest.raises(ValueError) as e:
        q.Scene(1_000_000_001, 1).to_png(dpi=72)
    assert str(e.value) == (
        "raster would be 1000000001 x 1 px (4.0 GB, limit 4 GB); reduce the figure size or the dpi"
    )


def test_raster_message_uses_the_effective_dpi():
    with pytest.raises(ValueError, match=r"^raster would be 40000 x 40000 px \(6\.4 GB, limit 4 GB\)"):
        q.Scene(20000, 20000).to_png(dpi=144)


@pytest.mark.parametrize("width", [1_000_000_000, 536_870_912])
def test_too_wide_raster_cannot_be_allocated(width):
    # exactly 4e9 bytes is not over the limit, but no rasteriser row can be that wide
    with pytest.raises(ValueError) as e:
        q.Scene(width, 1).to_png(dpi=72)
    assert str(e.value) == f"cannot allocate a {width} x 1 px raster"


# ------------------------------------------------------------------ threads and the lock


def busy_scene(seed):
    rng = np.random.default_rng(seed)
    s = q.Scene(400, 300)
    xs = np.linspace(0, 1, 5000)
    s.add_line_xform(xs, np.cumsum(rng.standard_normal(5000)), 380, 10, -3, 150, (31, 119, 180, 255), 1.2)
    s.add_markers_xform(rng.random(3000), rng.random(3000), 380, 10, -280, 290, "o", 4, (200, 50, 50, 180))
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(50, 50, 300, 200), opacity=0.6)
    s.add_path([(0, 0), (400, 300), (0, 300)], fill_color=(20, 160, 60, 255), close=True)
    s.end_group()
    return s


def test_exports_from_several_threads_match_single_threaded():
    scenes = [busy_scene(i) for i in range(6)]
    expected = [s.to_png(dpi=150) for s in scenes]
    results = [None] * len(scenes)

    def work(i):
        for _ in range(2):
            results[i] = scenes[i].to_png(dpi=150)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(scenes))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == expected


def test_same_scene_exported_concurrently():
    s = busy_scene(9)
    expected = s.to_png(dpi=120)
    out = []
    threads = [threading.Thread(target=lambda: out.append(s.to_png(dpi=120))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == [expected] * 4


def test_builder_fails_fast_while_export_holds_the_scene():
    # the export holds a shared borrow with the lock released: a builder on
    # another thread must fail at once instead of waiting
    s = busy_scene(2)
    for _ in range(20):
        seen = []
        t = threading.Thread(target=lambda: s.to_png(dpi=400))
        t.start()
        while t.is_alive():
            try:
                s.add_path([(0, 0), (1, 1)])
            except RuntimeError as e:
                seen.append(str(e))
                break
        t.join()
        if seen:
            assert seen == ["Already borrowed"]
            return
    pytest.fail("never observed the export's borrow")


# ------------------------------------------------------------------ rows repeated, narrow and wide


@pytest.mark.parametrize("width, height", [(5, 7), (8191, 24), (8192, 24), (12000, 16)])
def test_repeated_and_zero_rows_round_trip_at_any_row_length(width, height):
    # rows equal to the one above (coloured, and all zero) beside random rows, in
    # images whose rows are short or longer than an eighth of a deflate piece
    rng = np.random.default_rng(width)
    rgba = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    rgba[..., 3] = 255
    rgba[2:5] = rgba[1]
    rgba[5:7] = 0
    rgba[-3:] = rgba[-4]
    s = image_scene(rgba)
    data = s.to_png(dpi=72, transparent=True)
    assert np.array_equal(pixels(data), rgba)
    assert [r[0] for r in filtered_rows(data)] == expected_filters(rgba)
    z = zlib_stream(data)
    d = zlib.decompressobj(-15)
    raw = d.decompress(z[2:])
    assert d.eof and struct.unpack(">I", d.unused_data)[0] == zlib.adler32(raw)
