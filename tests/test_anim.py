"""scenes_to_apng and scenes_to_gif: chunk and block structure, frame contents,
palettes, loop settings and failures."""
import collections.abc
import io
import math
import struct
import zlib

import numpy as np
import pytest
from PIL import Image, ImageSequence

import _quillmar_core as q
from test_png import chunks

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)


def frame_scene(k, w=60, h=40):
    """Solid-colour rectangles only, so every frame has a handful of colours."""
    s = q.Scene(w, h)
    s.add_path([(0, 0), (w, 0), (w, h), (0, h)], fill_color=(240, 240, 200, 255), close=True)
    x = 5 + 10 * k
    s.add_path([(x, 10), (x + 12, 10), (x + 12, 30), (x, 30)], fill_color=(30 * k % 256, 90, 200, 255), close=True)
    return s


def as_array(png):
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))


# ------------------------------------------------------------------ APNG


def apng_frames(data):
    im = Image.open(io.BytesIO(data))
    return [np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(im)]


def test_apng_of_one_scene():
    data = q.scenes_to_apng([frame_scene(0)], 72, 1, 10)
    kinds = [k for k, _ in chunks(data)]
    assert kinds == ["IHDR", "pHYs", "acTL", "fcTL", "IDAT", "IEND"]
    body = dict(chunks(data))
    assert struct.unpack(">II", body["acTL"]) == (1, 0)
    assert struct.unpack(">IIIIIHHBB", body["fcTL"]) == (0, 60, 40, 0, 0, 1, 10, 0, 0)
    # a still viewer sees frame 0, identical to to_png's pixels
    assert np.array_equal(as_array(data), as_array(frame_scene(0).to_png(dpi=72)))


def test_apng_of_three_scenes():
    scenes = [frame_scene(k) for k in range(3)]
    data = q.scenes_to_apng(scenes, 144, 3, 25, infinite=False)
    cs = chunks(data)
    assert [k for k, _ in cs] == ["IHDR", "pHYs", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "fcTL", "fdAT", "IEND"]
    assert struct.unpack(">IIBBBBB", cs[0][1]) == (120, 80, 8, 6, 0, 0, 0)
    assert struct.unpack(">IIB", cs[1][1]) == (5669, 5669, 1)
    assert struct.unpack(">II", cs[2][1]) == (3, 1)
    seqs = [struct.unpack(">I", b[:4])[0] for k, b in cs if k in ("fcTL", "fdAT")]
    assert seqs == [0, 1, 2, 3, 4]
    for k, b in cs:
        if k == "fcTL":
            assert struct.unpack(">IIIIIHHBB", b)[1:] == (120, 80, 0, 0, 3, 25, 0, 0)
    # each frame's stream is exactly the still PNG's stream of that scene
    streams = [b for k, b in cs if k == "IDAT"] + [b[4:] for k, b in cs if k == "fdAT"]
    for s, z in zip(scenes, streams):
        (still,) = [b for k, b in chunks(s.to_png(dpi=144)) if k == "IDAT"]
        assert z == still
        assert zlib.decompress(z)  # a complete zlib stream with a valid checksum
    frames = apng_frames(data)
    assert len(frames) == 3
    for s, f in zip(scenes, frames):
        assert np.array_equal(f, as_array(s.to_png(dpi=144)))


@pytest.mark.parametrize("num, den", [(0, 0), (65535, 65535), (1, 0)])
def test_apng_delays_written_as_given(num, den):
    data = q.scenes_to_apng([frame_scene(0), frame_scene(1)], 72, num, den)
    for k, b in chunks(data):
        if k == "fcTL":
            assert struct.unpack(">HH", b[20:24]) == (num, den)


@pytest.mark.parametrize("dpi", [0.0, -1.0, math.nan, math.inf])
def test_apng_bad_dpi_renders_at_72(dpi):
    data = q.scenes_to_apng([frame_scene(0)], dpi, 1, 1)
    body = dict(chunks(data))
    assert struct.unpack(">II", body["IHDR"][:8]) == (60, 40)
    assert struct.unpack(">IIB", body["pHYs"]) == (2835, 2835, 1)


def test_apng_size_mismatch_names_the_frame():
    scenes = [q.Scene(50, 50), q.Scene(50, 50), q.Scene(40, 50)]
    with pytest.raises(ValueError) as e:
        q.scenes_to_apng(scenes, 72, 1, 1)
    assert str(e.value) == "every animation frame must be 50 x 50 px, got 40 x 50 at frame 2"


def test_apng_accepts_any_sequence_of_scenes():
    scenes = (frame_scene(0), frame_scene(1))
    assert q.scenes_to_apng(scenes, 72, 1, 1) == q.scenes_to_apng(list(scenes), 72, 1, 1)


# ------------------------------------------------------------------ GIF


def gif_blocks(data):
    """A structural reading of a GIF file: header fields and one dict per block."""
    assert data[:6] == b"GIF89a"
    w, h, flags, bg, aspect = struct.unpack("<HHBBB", data[6:13])
    pos = 13
    gct = None
    if flags & 0x80:
        n = 2 << (flags & 7)
        gct = data[pos : pos + 3 * n]
        pos += 3 * n
    blocks = []

    def sub_blocks(pos):
        out = b""
        while data[pos]:
            out += data[pos + 1 : pos + 1 + data[pos]]
            assert data[pos] <= 255
            pos += 1 + data[pos]
        return out, pos + 1

    while True:
        tag = data[pos]
        if tag == 0x3B:
            assert pos == len(data) - 1
            break
        if tag == 0x21:
            label = data[pos + 1]
            if label == 0xFF:
                size = data[pos + 2]
                ident = data[pos + 3 : pos + 3 + size]
                payload, pos = sub_blocks(pos + 3 + size)
                blocks.append({"kind": "app", "id": ident, "data": payload})
            elif label == 0xF9:
                assert data[pos + 2] == 4
                packed, delay, tindex = struct.unpack("<BHB", data[pos + 3 : pos + 7])
                assert data[pos + 7] == 0
                blocks.append({"kind": "gce", "dispose": (packed >> 2) & 7, "input": (packed >> 1) & 1,
                               "transparent": packed & 1, "delay": delay, "tindex": tindex})
                pos += 8
            else:
                raise AssertionError(f"unexpected extension {label:#x}")
        elif tag == 0x2C:
            x, y, iw, ih, packed = struct.unpack("<HHHHB", data[pos + 1 : pos + 10])
            pos += 10
            lct = None
            if packed & 0x80:
                n = 2 << (packed & 7)
                lct = data[pos : pos + 3 * n]
                pos += 3 * n
            code_size = data[pos]
            lzw, pos = sub_blocks(pos + 1)
            blocks.append({"kind": "image", "pos": (x, y), "size": (iw, ih), "interlaced": bool(packed & 0x40),
                           "lct": lct, "code_size": code_size, "lzw_bytes": len(lzw)})
        else:
            raise AssertionError(f"unexpected block {tag:#x} at {pos}")
    return {"size": (w, h), "flags": flags, "bg": bg, "aspect": aspect, "gct": gct}, blocks


def gif_frames(data):
    im = Image.open(io.BytesIO(data))
    return [np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(im)]


def test_gif_structure_with_loop():
    scenes = [frame_scene(k) for k in range(3)]
    data = q.scenes_to_gif(scenes, 2.0, 7)
    head, blocks = gif_blocks(data)
    assert head["size"] == (120, 80)
    assert head["flags"] & 0x80 and head["flags"] & 7 == 0  # a two-entry global table
    assert head["gct"] == bytes(6) and head["bg"] == 0 and head["aspect"] == 0
    assert blocks[0] == {"kind": "app", "id": b"NETSCAPE2.0", "data": b"\x01\x00\x00"}
    frames = blocks[1:]
    assert [b["kind"] for b in frames] == ["gce", "image"] * 3
    for gce, img in zip(frames[::2], frames[1::2]):
        assert (gce["dispose"], gce["input"], gce["transparent"], gce["delay"]) == (1, 0, 0, 7)
        assert img["pos"] == (0, 0) and img["size"] == (120, 80) and not img["interlaced"]
        assert img["lct"] is not None


def test_gif_without_loop_has_no_application_extension():
    data = q.scenes_to_gif([frame_scene(0), frame_scene(1)], 1.0, 5, infinite=False)
    _, blocks = gif_blocks(data)
    assert [b["kind"] for b in blocks] == ["gce", "image", "gce", "image"]
    assert b"NETSCAPE" not in data


def test_gif_exact_palette_decodes_to_the_rendered_pixels():
    scenes = [frame_scene(k) for k in range(3)]
    data = q.scenes_to_gif(scenes, 1.0, 10)
    _, blocks = gif_blocks(data)
    images = [b for b in blocks if b["kind"] == "image"]
    for s, img, frame in zip(scenes, images, gif_frames(data)):
        rendered = as_array(s.to_png(dpi=72))
        assert np.array_equal(frame, rendered)
        colours = sorted({tuple(c) for c in rendered.reshape(-1, 4)[:, :3].tolist()})
        n = len(colours)
        size = max(2, 1 << (n - 1).bit_length())
        table = [tuple(img["lct"][i : i + 3]) for i in range(0, len(img["lct"]), 3)]
        # the palette is the frame's colours in ascending order, padded with black
        assert table == colours + [(0, 0, 0)] * (size - n)
        assert img["code_size"] == max(2, (size - 1).bit_length())


def test_gif_with_many_colours_is_quantised():
    # a smooth two-way gradient has thousands of colours
    rng = np.random.default_rng(0)
    h, w = 200, 300
    yy, xx = np.mgrid[0:h, 0:w]
    px = np.stack([xx * 255 // (w - 1), yy * 255 // (h - 1), (xx + yy) * 255 // (w + h - 2),
                   np.full((h, w), 255)], axis=-1).astype(np.uint8)
    s = q.Scene(w, h)
    s.add_image(px.tobytes(), w, h, 0, 0, w, h)
    noise = q.Scene(w, h)
    noise.add_image(rng.integers(0, 256, (h, w, 4), dtype=np.uint8).tobytes(), w, h, 0, 0, w, h)
    data = q.scenes_to_gif([s, noise], 1.0, 10)
    _, blocks = gif_blocks(data)
    images = [b for b in blocks if b["kind"] == "image"]
    assert all(len(b["lct"]) == 3 * 256 and b["code_size"] == 8 for b in images)
    frame = gif_frames(data)[0].astype(int)
    err = np.abs(frame[..., :3] - px[..., :3].astype(int))
    # 256 colours spread over a 2-D colour surface: steps of about 16 per channel
    assert err.mean() < 8 and err.max() < 48
    assert q.scenes_to_gif([s, noise], 1.0, 10) == data  # the quantiser is deterministic


def test_gif_size_mismatch_has_no_frame_index():
    with pytest.raises(ValueError) as e:
        q.scenes_to_gif([q.Scene(50, 50), q.Scene(50, 30)], 1.0, 10)
    assert str(e.value) == "every animation frame must be 50 x 50 px, got 50 x 30"


def test_gif_frame_too_large():
    with pytest.raises(ValueError) as e:
        q.scenes_to_gif([q.Scene(70000, 4)], 1.0, 10)
    assert str(e.value) == (
        "a GIF frame can be at most 65535 x 65535 px; this animation is 70000 x 4. Reduce the figure "
        "size or the dpi, or save an APNG (`.png`), which has no such limit."
    )


@pytest.mark.parametrize("scale", [0.0, -2.0, math.nan, math.inf])
def test_gif_bad_scale_renders_at_one(scale):
    head, _ = gif_blocks(q.scenes_to_gif([frame_scene(0)], scale, 1))
    assert head["size"] == (60, 40)


# ------------------------------------------------------------------ shared failures


@pytest.mark.parametrize("fn, args", [(q.scenes_to_apng, (72, 1, 1)), (q.scenes_to_gif, (1.0, 1))])
def test_no_frames(fn, args):
    with pytest.raises(ValueError, match="^animation needs at least one frame$"):
        fn([], *args)


@pytest.mark.parametrize("fn, args", [(q.scenes_to_apng, (72, 1, 1)), (q.scenes_to_gif, (1.0, 1))])
def test_render_failure_is_reported(fn, args):
    with pytest.raises(ValueError, match="^raster would be 1000000001 x 1 px"):
        fn([q.Scene(1, 1), q.Scene(1_000_000_001, 1)], *args)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: q.scenes_to_apng([q.Scene(1, 1)], 72, 65536, 1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: q.scenes_to_apng([q.Scene(1, 1)], 72, 1, -1), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: q.scenes_to_gif([q.Scene(1, 1)], 1.0, 70000), OverflowError,
         "out of range integral type conversion attempted"),
        (lambda: q.scenes_to_gif([q.Scene(1, 1), "frame"], 1.0, 1), TypeError, "argument 'scenes': "),
        (lambda: q.scenes_to_gif(q.Scene(1, 1), 1.0, 1), TypeError, "argument 'scenes': "),
        (lambda: q.scenes_to_apng([q.Scene(1, 1)], 72, 1, 1, infinite=1), TypeError, "argument 'infinite': "),
        (lambda: q.scenes_to_gif([q.Scene(1, 1)], 1.0), TypeError, "missing 1 required positional argument"),
    ],
)
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert message in str(e.value)


def test_scenes_stay_usable_after_export():
    s = frame_scene(1)
    q.scenes_to_gif([s, s], 1.0, 1)
    q.scenes_to_apng([s], 72, 1, 1)
    s.add_path([(0, 0), (1, 1)], stroke_color=RED)  # the borrows were released
    assert len(gif_frames(q.scenes_to_gif([s], 1.0, 1))) == 1


class _ClearsOnConversion:
    """A scale/dpi argument whose conversion drops every other reference to the scenes."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __float__(self):
        self.holder.clear()
        junk = [bytearray(400) for _ in range(1000)]  # reuse freed memory, were any freed
        del junk
        return self.value


class _FreshScenes(collections.abc.Sequence):
    """Hands out scenes that nothing else holds."""

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i >= 3:
            raise IndexError
        return frame_scene(i)


@pytest.mark.parametrize(
    "encode, value, expected",
    [
        (lambda frames, v: q.scenes_to_gif(frames, v, 1), 1.0, lambda ss: q.scenes_to_gif(ss, 1.0, 1)),
        (lambda frames, v: q.scenes_to_apng(frames, v, 1, 1), 72.0, lambda ss: q.scenes_to_apng(ss, 72.0, 1, 1)),
    ],
)
def test_frames_are_held_for_the_whole_call(encode, value, expected):
    reference = expected([frame_scene(k) for k in range(3)])
    frames = [frame_scene(k) for k in range(3)]
    assert encode(frames, _ClearsOnConversion(frames, value)) == reference
    assert encode(_FreshScenes(), value) == reference
