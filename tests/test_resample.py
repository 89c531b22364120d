"""Image resampling, observed through the images the SVG export embeds."""
import numpy as np
import pytest

import _quillmar_core as q
from svgutil import NS, image_pixels, parse


def embedded(scene, dpi):
    (img,) = parse(scene, dpi=dpi).iter("{%s}image" % NS["svg"])
    w, h, data = image_pixels(img)
    return w, h, np.frombuffer(data, np.uint8).reshape(h, w, 4)


def test_transparent_pixels_do_not_tint_a_reduction():
    s = q.Scene(10, 10)
    s.add_image(bytes([255, 0, 0, 255, 0, 0, 255, 0]), 2, 1, 0, 0, 1, 1)
    w, h, px = embedded(s, 72)
    assert (w, h) == (1, 1)
    assert tuple(px[0, 0]) == (255, 0, 0, 128)


def test_reduction_averages_the_footprint():
    # 4 x 1 grey ramp to 2 x 1: pairs averaged
    s = q.Scene(10, 10)
    s.add_image(bytes([0, 0, 0, 255, 100, 100, 100, 255, 200, 200, 200, 255, 250, 250, 250, 255]), 4, 1, 0, 0, 2, 1)
    w, h, px = embedded(s, 72)
    assert (w, h) == (2, 1)
    assert px[0, :, 0].tolist() == [50, 225]


def test_enlargement_repeats_or_blends_neighbours():
    # 2 x 1 to 4 x 1: each source pixel covers two destinations exactly
    s = q.Scene(100, 100)
    s.add_image(bytes([0, 0, 0, 255, 200, 200, 200, 255]), 2, 1, 0, 0, 4, 1)
    w, h, px = embedded(s, 72)
    assert (w, h) == (4, 1)
    assert px[0, :, 0].tolist() == [0, 0, 200, 200]
    # 2 x 1 to 3 x 1: the middle sample straddles the edge
    s = q.Scene(100, 100)
    s.add_image(bytes([0, 0, 0, 255, 210, 210, 210, 255]), 2, 1, 0, 0, 3, 1)
    w, h, px = embedded(s, 72)
    assert (w, h) == (3, 1)
    assert px[0, :, 0].tolist() == [0, 105, 210]


def test_same_size_reproduces_pixels_and_clears_transparent_colour():
    rng = np.random.default_rng(3)
    src = rng.integers(0, 256, (3, 5, 4), dtype=np.uint8)
    src[..., 3] = np.where(src[..., 3] < 60, 0, 255)
    s = q.Scene(100, 100)
    # 5 x 3 px shown at 5 x 3 pt is not resampled; force a resample in one axis only
    s.add_image(src.tobytes(), 5, 3, 0, 0, 5, 30)
    w, h, px = embedded(s, 72)
    assert (w, h) == (5, 30)
    rows = px[::10]
    opaque = src[..., 3] == 255
    assert np.array_equal(rows[opaque], src[opaque])
    assert not rows[~opaque].any()


def lut():
    return bytes(v for i in range(256) for v in (i, 0, 255 - i, 255))


def test_colormapped_reduction_averages_data_and_fades_missing():
    s = q.Scene(10, 10)
    s.add_colormapped_image([0.0, float("nan")], 2, 1, 0, 1, lut(), True, 0, 0, 1, 1)
    w, h, px = embedded(s, 72)
    assert tuple(px[0, 0]) == (0, 0, 255, 128)


def test_colormapped_reduction_looks_up_the_mean_value():
    # the mean of 0 and 1 is 0.5: entry 128 of the table, not a blend of the two end colours
    s = q.Scene(10, 10)
    s.add_colormapped_image([0.0, 1.0], 2, 1, 0, 1, lut(), True, 0, 0, 1, 1)
    w, h, px = embedded(s, 72)
    assert tuple(px[0, 0]) == (128, 0, 127, 255)


def test_colormapped_all_missing_stays_transparent():
    s = q.Scene(10, 10)
    s.add_colormapped_image([float("nan")] * 4, 4, 1, 0, 1, lut(), True, 0, 0, 1, 1)
    w, h, px = embedded(s, 72)
    assert not px.any()


_SQUEEZED = r"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (2**30, 2**30))
import _quillmar_core as q
s = q.Scene(100, 100)
s.add_colormapped_image([0.5] * (2 * 4000), 2, 4000, 0, 1, bytes(range(256)) * 4, False, 0, 0, 5e4, 0.01)
s.to_pdf(dpi=72)
s.to_png(dpi=72)
s.to_svg()
print("ok")
"""


def test_tall_field_squeezed_flat_and_wide_needs_no_large_intermediate():
    import subprocess
    import sys

    # every output pixel reaches all 4000 source rows; 50,000 of them at once
    # would need 1.6 GB of intermediate sums
    r = subprocess.run([sys.executable, "-c", _SQUEEZED], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-500:]
    assert r.stdout.strip() == "ok"


def test_tall_field_squeezed_flat_averages_every_source_row():
    # column 0 alternates 0 and 1 down its 4000 rows, column 1 is 1 with gaps
    values = np.empty((4000, 2))
    values[:, 0] = np.arange(4000) % 2
    values[:, 1] = 1.0
    values[::10, 1] = np.nan
    s = q.Scene(3000, 10)
    s.add_colormapped_image(values.ravel(), 2, 4000, 0, 1, lut(), True, 0, 0, 3000, 1)
    w, h, px = embedded(s, 72)
    assert (w, h) == (3000, 1)
    assert (px[0, :1500] == (128, 0, 127, 255)).all()
    assert (px[0, 1500:, :3] == (255, 0, 0)).all()
    assert ((px[0, 1500:, 3] >= 229) & (px[0, 1500:, 3] <= 230)).all()  # a tenth of the rows missing fades it
