"""The raster renderer, observed through Scene.to_png: fills and strokes, groups
(transforms, clips, opacity layers), images, banding and hostile geometry."""
import io
import math
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q

WHITE = [255, 255, 255, 255]
RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
GREEN = (0, 128, 0, 255)
BLACK = (0, 0, 0, 255)


def render(scene, dpi=72, transparent=False):
    data = scene.to_png(dpi=dpi, transparent=transparent)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA")).astype(int)


def rect(s, x, y, w, h, color, **kw):
    s.add_path([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], fill_color=color, close=True, **kw)


def identity_group(s, **kw):
    s.begin_group(1, 0, 0, 1, 0, 0, **kw)


# ------------------------------------------------------------------ paths


def test_pixel_aligned_fill_is_exact():
    s = q.Scene(10, 10)
    rect(s, 2, 3, 4, 5, (12, 34, 56, 255))
    img = render(s)
    inside = np.zeros((10, 10), bool)
    inside[3:8, 2:6] = True
    assert (img[inside] == [12, 34, 56, 255]).all()
    assert (img[~inside] == WHITE).all()


def test_fill_then_stroke_order():
    s = q.Scene(20, 20)
    s.add_path([(5, 5), (15, 5), (15, 15), (5, 15)], close=True, fill_color=RED, stroke_color=BLUE, stroke_width=2)
    img = render(s)
    assert img[5, 10].tolist() == [0, 0, 255, 255]  # stroke covers the fill's edge
    assert img[10, 10].tolist() == [255, 0, 0, 255]


STAR = [(50 + 40 * math.sin(k * 4 * math.pi / 5), 50 - 40 * math.cos(k * 4 * math.pi / 5)) for k in range(5)]


@pytest.mark.parametrize("rule, centre", [("nonzero", [0, 0, 0, 255]), ("evenodd", WHITE), ("other", [0, 0, 0, 255])])
def test_fill_rules(rule, centre):
    s = q.Scene(100, 100)
    s.add_path(STAR, fill_color=BLACK, close=True, fill_rule=rule)
    img = render(s)
    assert img[50, 50].tolist() == centre
    assert img[20, 50].tolist() == [0, 0, 0, 255]  # a point of the star is filled either way


@pytest.mark.parametrize("cap, covered", [("butt", False), ("square", True), ("round", True)])
def test_caps(cap, covered):
    s = q.Scene(40, 20)
    s.add_path([(10, 10), (30, 10)], stroke_color=BLACK, stroke_width=6, cap=cap)
    img = render(s)
    assert img[10, 15].tolist() == [0, 0, 0, 255]
    # one pixel beyond the end, on the axis: only square and round caps reach it
    assert (img[10, 8, 0] == 0) == covered
    assert img[10, 5].tolist() == WHITE


@pytest.mark.parametrize(
    "join, corner", [("miter", "full"), ("bevel", "empty"), ("round", "partial")]
)
def test_joins_at_a_right_angle(join, corner):
    s = q.Scene(40, 40)
    s.add_path([(10, 30), (30, 30), (30, 10)], stroke_color=BLACK, stroke_width=8, join=join, cap="butt")
    img = render(s)
    v = img[32, 32, 0]  # between the round join's arc and the miter's corner (34, 34)
    assert {"full": v == 0, "empty": v == 255, "partial": 0 < v < 255}[corner], v


def test_sharp_miter_beyond_limit_falls_back_to_bevel():
    # 20 degree turn: the miter would be 1/sin(10 deg) = 5.8 half-widths long, over the limit of 4
    def scene(join):
        s = q.Scene(120, 60)
        tip = (100, 30)
        a = math.radians(20)
        s.add_path([(10, 30), tip, (tip[0] - 90 * math.cos(a), 30 - 90 * math.sin(a))],
                   stroke_color=BLACK, stroke_width=6, join=join)
        return render(s)

    assert np.array_equal(scene("miter"), scene("bevel"))


def test_wide_miter_within_limit_differs_from_bevel():
    def scene(join):
        s = q.Scene(60, 60)
        s.add_path([(10, 40), (40, 40), (20, 15)], stroke_color=BLACK, stroke_width=6, join=join)
        return render(s)

    assert not np.array_equal(scene("miter"), scene("bevel"))


def dashed(dash):
    s = q.Scene(100, 20)
    s.add_path([(5, 10), (95, 10)], stroke_color=BLACK, stroke_width=4, dash=dash, cap="butt")
    return render(s)


def test_valid_dash_leaves_gaps():
    img = dashed([10, 10])
    row = img[10, :, 0]
    assert row[8] == 0 and row[20] == 255 and row[28] == 0 and row[40] == 255
    assert not np.array_equal(img, dashed(None))


@pytest.mark.parametrize("dash", [[4.0], [3.0, -1.0], [0.0, 0.0], [math.nan, 2.0], [math.inf, 1.0]])
def test_unusable_dash_lists_draw_solid(dash):
    assert np.array_equal(dashed(dash), dashed(None))


@pytest.mark.parametrize("dash", [[1.0, 2.0, 3.0], [5.0, 2.0, 1.0], [3.0, 0.5, 2.0, 1.0, 4.0]])
def test_odd_dash_lists_repeat_twice(dash):
    img = dashed(dash)
    assert np.array_equal(img, dashed(dash + dash))
    assert not np.array_equal(img, dashed(None))


@pytest.mark.parametrize("width", [3.0, 400.0, 1e6])
def test_butt_dashes_beyond_the_page_change_nothing(width):
    # The page is 72 pt wide, a whole number of pixels at both resolutions, and
    # the dash pattern turns on exactly at its right edge: butt-capped dashes
    # past the edge add nothing however wide, in one band (72 dpi) or many (300).
    def png(length, dpi):
        s = q.Scene(72, 60)
        s.add_path([(0, 30), (length, 30)], stroke_color=BLACK, stroke_width=width, dash=[1, 1], cap="butt")
        return s.to_png(dpi=dpi)

    for dpi in (72, 300):
        assert png(72 + 1000, dpi) == png(72, dpi)


def test_wide_square_capped_dashes_paint_the_page_once():
    # Every dash's square caps reach over the whole page: the page is covered
    # once, in the stroke's own translucent colour, in one band or many.
    for dpi in (72, 300):
        s = q.Scene(72, 60)
        s.add_path([(0, 30), (20000, 30)], stroke_color=(255, 0, 0, 128), stroke_width=1e6, dash=[1, 1], cap="square")
        img = render(s, dpi=dpi)
        assert (img == img[0, 0]).all()
        assert np.abs(img[0, 0] - [255, 127, 127, 255]).max() <= 1


# 32768 overlapping layers put the winding sum at 2^23 x 256 subpixel units, a
# multiple of 2^32 once scaled for the area: summed in 32 bits it reads as zero.
@pytest.mark.parametrize("laps", [32768, 65536, 40001])
def test_very_deep_overlap_still_covers(laps):
    s = q.Scene(100, 20)
    # a stroke run back and forth over one line, every pass on top of the last
    s.add_path([(10.0, 10.0), (90.0, 10.0)] * (laps // 2) + [(10.0, 10.0)] * (laps % 2 + 1), stroke_color=BLACK,
               stroke_width=4, join="miter")
    img = render(s)
    assert (img[8:12, 10:90, 0] == 0).all()
    assert (img[:8, :, 0] == 255).all() and (img[12:, :, 0] == 255).all()


@pytest.mark.parametrize("laps", [32768, 32769])
@pytest.mark.parametrize("rule", ["nonzero", "evenodd"])
def test_polygon_wound_many_times(laps, rule):
    s = q.Scene(100, 20)
    s.add_path([(10, 5), (90, 5), (90, 15), (10, 15)] * laps, fill_color=BLACK, close=True, fill_rule=rule)
    inside = render(s)[5:15, 10:90, 0]
    filled = rule == "nonzero" or laps % 2 == 1
    assert (inside == (0 if filled else 255)).all()


def test_stroke_cull_internal_checks(cpp_program):
    exe = cpp_program("tests/cpp/test_raster_cull")
    run = subprocess.run([str(exe)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "all stroke cull checks passed" in run.stdout


def test_span_writers_match_the_pixel_formats(cpp_check):
    # clip masks and unmasked solid spans, byte for byte as AGG's renderers give them
    cpp_check("tests/cpp/test_span_fills")


def test_dash_pattern_longer_than_sixteen_pairs():
    pattern = [2.0, 2.0] * 20 + [30.0, 2.0]
    img = dashed(pattern)
    row = img[10, :, 0]
    assert row[6] == 0 and row[8] == 255  # first on, first off
    assert (row[5 + 80 + 1 : 5 + 80 + 9] == 0).all()  # the long 21st dash


def test_empty_and_paintless_paths_draw_nothing():
    s = q.Scene(20, 20)
    s.add_path([], fill_color=RED, stroke_color=RED)
    s.add_path([(5, 5)], fill_color=RED, stroke_color=RED, close=True)
    s.add_path([(0, 0), (20, 0), (20, 20)], close=True)
    assert (render(s) == 255).all()


@pytest.mark.parametrize("width", [0.0, -2.0, math.nan, math.inf])
def test_degenerate_stroke_widths_draw_nothing(width):
    s = q.Scene(20, 20)
    s.add_path([(2, 10), (18, 10)], stroke_color=BLACK, stroke_width=width)
    assert (render(s) == 255).all()


def test_non_finite_point_skips_the_whole_path():
    s = q.Scene(20, 20)
    s.add_path([(0, 0), (20, 0), (math.nan, 20), (0, 20)], fill_color=RED, close=True)
    s.add_path([(0, 0), (20, math.inf), (0, 20)], stroke_color=RED)
    assert (render(s) == 255).all()


def test_far_away_coordinates_are_clipped_not_overflowed():
    s = q.Scene(100, 100)
    # a triangle with vertices far outside the page that covers it entirely
    s.add_path([(-1e30, -1e30), (1e30, 0), (0, 1e30)], fill_color=GREEN, close=True)
    # a line crossing the page between points 1e20 apart
    s.add_path([(-1e20, 50), (1e20, 50)], stroke_color=RED, stroke_width=4)
    img = render(s)
    assert img[10, 10].tolist() == [0, 128, 0, 255]
    assert img[50, 10].tolist() == [255, 0, 0, 255] and img[50, 90].tolist() == [255, 0, 0, 255]


def test_dense_path_keeps_every_edge():
    # 500,000 zigzag edges, each crossing 12 pixel rows, make millions of
    # rasteriser cells; the band's closing edges come last and would be lost if
    # the rasteriser ran out of cell memory, leaking the fill to the right
    n = 500_000
    seq = np.linspace(10, 200, n)
    lo = np.where(np.arange(n) % 2 == 0, 10.0, 22.0)
    s = q.Scene(300, 60)
    s.add_band_xform(seq, lo, np.full(n, 30.0), 1, 0, 1, 0, BLACK)
    s.add_line_xform([10, 200], [40, 40], 1, 0, 1, 0, BLACK, 2.0, cap="butt")
    img = render(s)
    assert (img[23:29, 12:198, 0] == 0).all()
    assert (img[39:41, 12:198, 0] == 0).all()
    assert (img[:, 202:] == 255).all() and (img[:, :8] == 255).all()


def test_curves_are_filled():
    s = q.Scene(100, 100)
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(50, 50, 40))
    rect(s, 0, 0, 100, 100, BLACK)
    s.end_group()
    img = render(s)
    yy, xx = np.mgrid[0:100, 0:100] + 0.5
    r = np.hypot(xx - 50, yy - 50)
    assert (img[r < 39, 0] == 0).all()
    assert (img[r > 41, 0] == 255).all()
    # the disc's area matches pi r^2 within a fraction of a percent
    ink = (255 - img[..., 0]).sum() / 255
    assert abs(ink - math.pi * 40**2) / (math.pi * 40**2) < 0.003


# ------------------------------------------------------------------ groups


def test_group_transforms_compose_parent_after_child():
    s = q.Scene(200, 100)
    s.begin_group(1, 0, 0, 1, 100, 0)  # translate
    s.begin_group(2, 0, 0, 2, 0, 0)  # then scale inside it
    rect(s, 0, 0, 10, 10, RED)
    s.end_group()
    s.end_group()
    img = render(s)
    ink = np.argwhere(img[..., 1] == 0)
    assert ink.min(axis=0).tolist() == [0, 100] and ink.max(axis=0).tolist() == [19, 119]


def test_rotated_group():
    s = q.Scene(100, 100)
    s.begin_group(0, 1, -1, 0, 100, 0)  # (x, y) -> (100 - y, x)
    rect(s, 10, 20, 30, 5, RED)
    s.end_group()
    ink = np.argwhere(render(s)[..., 1] == 0)
    assert ink.min(axis=0).tolist() == [10, 75] and ink.max(axis=0).tolist() == [39, 79]


def test_opacity_group_is_composited_as_one_layer():
    s = q.Scene(30, 10)
    identity_group(s, opacity=0.5)
    rect(s, 0, 0, 20, 10, RED)
    rect(s, 10, 0, 20, 10, BLUE)
    s.end_group()
    img = render(s)
    near = lambda px, want: np.abs(px - np.array(want)).max() <= 1
    assert near(img[5, 5], [255, 127.5, 127.5, 255])  # red alone, faded
    # the overlap shows blue (the children's own result), faded once as a whole;
    # fading each child would have left blue over pink
    assert near(img[5, 15], [127.5, 127.5, 255, 255])
    assert near(img[5, 25], [127.5, 127.5, 255, 255])


@pytest.mark.parametrize("opacity, value", [(0.0, 255), (-1.0, 255), (1.0, 0), (2.0, 0), (math.nan, 0)])
def test_opacity_is_clamped_and_nan_is_opaque(opacity, value):
    s = q.Scene(10, 10)
    identity_group(s, opacity=opacity)
    rect(s, 0, 0, 10, 10, BLACK)
    s.end_group()
    assert render(s)[5, 5, 0] == value


def test_nested_clips_intersect():
    s = q.Scene(100, 100)
    identity_group(s, clip=(10, 10, 50, 50))
    s.begin_group(1, 0, 0, 1, 30, 30, clip=(0, 0, 50, 50))  # the clip moves with the group
    s.begin_group(1, 0, 0, 1, -30, -30)
    rect(s, 0, 0, 100, 100, BLACK)
    s.end_group()
    s.end_group()
    s.end_group()
    ink = np.argwhere(render(s)[..., 0] == 0)
    assert ink.min(axis=0).tolist() == [30, 30] and ink.max(axis=0).tolist() == [59, 59]
    assert len(ink) == 30 * 30


def test_clip_partial_coverage_is_a_product():
    s = q.Scene(20, 10)
    identity_group(s, clip=(0, 0, 10.5, 10))
    identity_group(s, clip=(0, 0, 20, 10))
    rect(s, 0, 0, 20, 10, BLACK)
    s.end_group()
    s.end_group()
    img = render(s)
    assert img[5, 9, 0] == 0 and img[5, 11, 0] == 255
    assert 120 <= img[5, 10, 0] <= 135  # half covered column


def test_clip_that_converts_to_no_path_does_not_clip():
    s = q.Scene(20, 20)
    identity_group(s, clip_circle=(10, 10, math.nan))
    rect(s, 0, 0, 20, 20, BLACK)
    s.end_group()
    assert (render(s)[..., 0] == 0).all()


def test_empty_clip_area_hides_everything():
    s = q.Scene(20, 20)
    identity_group(s, clip=(5, 5, 0, 10))
    rect(s, 0, 0, 20, 20, BLACK)
    s.end_group()
    assert (render(s) == 255).all()


def test_clip_circle_overrides_rectangle():
    s = q.Scene(40, 40)
    identity_group(s, clip=(0, 0, 40, 40), clip_circle=(20, 20, 5))
    rect(s, 0, 0, 40, 40, BLACK)
    s.end_group()
    ink = np.argwhere(render(s)[..., 0] < 128)
    assert ink.min() >= 14 and ink.max() <= 25


def nested_groups(size, depth, **group):
    s = q.Scene(size, size)
    for _ in range(depth):
        s.begin_group(1, 0, 0, 1, 0, 0, **group)
    rect(s, 0, 0, 20, 20, BLACK)
    for _ in range(depth):
        s.end_group()
    return s


@pytest.mark.parametrize("depth, clip, opacity", [(100_000, None, 1.0), (2_000, (1, 1, 18, 18), 0.999)])
def test_deeply_nested_groups(depth, clip, opacity):
    # nesting has no limit in the builders; the renderer must not run out of stack
    img = render(nested_groups(20, depth, clip=clip, opacity=opacity))
    if clip is None:
        assert (img[..., 0] == 0).all()
    else:
        # the clip keeps the border white; the layers fade the black a little
        assert (img[0] == 255).all() and (img[:, 0] == 255).all()
        assert img[10, 10, 0] < 255


@pytest.mark.parametrize("clip, opacity", [(None, 0.99), ((1, 1, 18, 18), 1.0), ((1, 1, 18, 18), 0.99)])
def test_nesting_beyond_the_group_memory_limit_is_a_clear_error(clip, opacity):
    # Each level holds a page-sized mask or layer (4 MB or 16 MB here) while its
    # children draw; a thousand levels would hold more than 4 GB at once. (Pages
    # nothing is drawn into are never touched, so this costs little real memory.)
    with pytest.raises(ValueError, match=r"^nested clipped or translucent groups would hold 4\.0 GB of masks and "
                       r"layers at once \(limit 4 GB\); reduce their nesting, the figure size or the dpi$"):
        nested_groups(2000, 1100, clip=clip, opacity=opacity).to_png(dpi=72)
    # The limit is on memory, not depth: on a small page the same nesting draws.
    assert render(nested_groups(20, 1100, clip=clip, opacity=opacity))[10, 10, 0] < 255


def test_open_group_is_not_drawn():
    s = q.Scene(10, 10)
    identity_group(s)
    rect(s, 0, 0, 10, 10, BLACK)
    assert (render(s) == 255).all()


# ------------------------------------------------------------------ images


def image(rng, h, w):
    px = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    px[..., 3] = 255
    return px


def test_image_at_its_own_size_is_copied_exactly():
    px = image(np.random.default_rng(0), 13, 17)
    s = q.Scene(40, 40)
    s.add_image(px.tobytes(), 17, 13, 5, 7, 17, 13)
    img = render(s)
    assert np.array_equal(img[7:20, 5:22], px)


def test_image_at_whole_pixels_respects_a_partial_clip_and_opacity():
    px = image(np.random.default_rng(5), 10, 10)

    def scene(draw):
        s = q.Scene(20, 20)
        identity_group(s, clip=(0, 0, 10.5, 20))
        identity_group(s, opacity=0.6)
        draw(s)
        s.end_group()
        s.end_group()
        return render(s)

    cover = 255 - scene(lambda s: rect(s, 0, 0, 20, 20, BLACK))[..., 0]  # clip x opacity, per pixel
    img = scene(lambda s: s.add_image(px.tobytes(), 10, 10, 5, 5, 10, 10))
    want = px[:, :, :3] * (cover[5:15, 5:15, None] / 255) + 255 * (1 - cover[5:15, 5:15, None] / 255)
    assert np.abs(img[5:15, 5:15, :3] - want).max() <= 2
    assert (img[5:15, 11:] == 255).all() and 0 < cover[5, 10] < cover[5, 9]


def test_magnified_image_keeps_sharp_blocks():
    px = image(np.random.default_rng(1), 2, 3)
    s = q.Scene(30, 20)
    s.add_image(px.tobytes(), 3, 2, 0, 0, 30, 20)  # ten times in both directions
    img = render(s)
    assert np.array_equal(img, np.repeat(np.repeat(px, 10, axis=0), 10, axis=1))


def test_image_enlarged_less_than_eightfold_is_resampled_then_drawn():
    px = np.array([[[0, 0, 0, 255], [255, 255, 255, 255]]], np.uint8)
    s = q.Scene(8, 1)
    s.add_image(px.tobytes(), 2, 1, 0, 0, 8, 1)  # four times: box filter keeps pure pixels
    assert render(s)[0, :, 0].tolist() == [0, 0, 0, 0, 255, 255, 255, 255]


def test_minified_image_is_area_averaged():
    checker = np.zeros((8, 8, 4), np.uint8)
    checker[..., 3] = 255
    checker[::2, ::2, :3] = 255
    checker[1::2, 1::2, :3] = 255
    s = q.Scene(2, 2)
    s.add_image(checker.tobytes(), 8, 8, 0, 0, 2, 2)
    img = render(s)
    assert (np.abs(img[..., :3] - 127.5) <= 1).all()


def test_colormapped_image_is_resampled_in_data_space():
    # table: red at the low end, blue at the high end, green in the middle
    lut = np.zeros((256, 4), np.uint8)
    lut[:, 3] = 255
    lut[:128, 0] = 255
    lut[128:, 2] = 255
    lut[127:130] = [0, 255, 0, 255]
    s = q.Scene(1, 1)
    s.add_colormapped_image([0.0, 1.0, 1.0, 0.0], 2, 2, 0.0, 1.0, lut.tobytes(), True, 0, 0, 1, 1)
    # the mean value 0.5 maps to green; averaging the colours would give purple
    assert render(s)[0, 0].tolist() == [0, 255, 0, 255]


def test_image_with_wrong_buffer_length_is_skipped():
    s = q.Scene(10, 10)
    s.add_image(bytes(4 * 5), 3, 2, 0, 0, 10, 10)
    assert (render(s) == 255).all()


@pytest.mark.parametrize("w, h", [(0, 10), (10, 0), (math.nan, 10)])
def test_zero_area_image_draws_nothing(w, h):
    px = image(np.random.default_rng(2), 4, 4)
    s = q.Scene(10, 10)
    s.add_image(px.tobytes(), 4, 4, 2, 2, w, h)
    assert (render(s) == 255).all()


def test_zero_pixel_image_draws_nothing():
    s = q.Scene(10, 10)
    s.add_image(b"", 0, 5, 0, 0, 10, 10)
    assert (render(s) == 255).all()


def test_translucent_image_pixels_blend():
    px = np.array([[[255, 0, 0, 128], [0, 0, 255, 0]]], np.uint8)
    s = q.Scene(2, 1)
    s.add_image(px.tobytes(), 2, 1, 0, 0, 2, 1)
    img = render(s)
    assert img[0, 0].tolist() == [255, 127, 127, 255]
    assert img[0, 1].tolist() == WHITE


def _mul(p, a):
    t = p * a + 128
    return ((t >> 8) + t) >> 8


def _over_model(px, x, y, W, H, transparent):
    """Premultiplies px and draws it at whole pixel (x, y) over the background."""
    px = px.astype(np.int64)
    a = px[..., 3:]
    src = np.concatenate([(px[..., :3] * a + 127) // 255, a], axis=2)
    dst = np.full((H, W, 4), 0 if transparent else 255, np.int64)
    h, w = px.shape[:2]
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, W), min(y + h, H)
    s = src[y0 - y:y1 - y, x0 - x:x1 - x]
    d = dst[y0:y1, x0:x1]
    dst[y0:y1, x0:x1] = d + s - _mul(d, s[..., 3:])
    if transparent:
        al = dst[..., 3:] / 255.0
        with np.errstate(divide="ignore", invalid="ignore"):
            rgb = np.where(al > 0, np.clip(np.floor(dst[..., :3] / al + 0.5), 0, 255), 0)
        dst = np.concatenate([rgb.astype(np.int64), dst[..., 3:]], axis=2)
    return dst


@pytest.mark.parametrize("x, y", [(0, 0), (9, 4), (-7, -3), (50, 31), (-30, 20)])
@pytest.mark.parametrize("transparent", [False, True])
@pytest.mark.parametrize("banded", [False, True])
def test_translucent_image_at_whole_pixels_matches_premultiplied_source_over(x, y, transparent, banded):
    rng = np.random.default_rng(8)
    px = rng.integers(0, 256, (40, 60, 4), dtype=np.uint8)
    px[..., 3] = rng.choice([0, 1, 77, 128, 254, 255], (40, 60))
    W, H = (600, 500) if banded else (80, 60)
    s = q.Scene(W, H)
    if banded:
        # Off-canvas and drawing nothing, but heavy enough to split the render into bands.
        n = 2000
        s.add_path([(i * 0.3, -3000.0 - (i % 2) * 2000) for i in range(n)], stroke_color=BLACK)
    s.add_image(px.tobytes(), 60, 40, x, y, 60, 40)
    assert np.array_equal(render(s, transparent=transparent), _over_model(px, x, y, W, H, transparent))


def test_mirrored_image_under_a_flipping_group():
    px = image(np.random.default_rng(3), 4, 6)
    s = q.Scene(6, 4)
    s.begin_group(-1, 0, 0, 1, 6, 0)
    s.add_image(px.tobytes(), 6, 4, 0, 0, 6, 4)
    s.end_group()
    assert np.array_equal(render(s), px[:, ::-1])


def test_shared_pixel_buffer_drawn_twice_in_a_banded_render():
    rng = np.random.default_rng(4)
    px = image(rng, 50, 50)
    s = q.Scene(600, 600)
    data = px.tobytes()
    s.add_image(data, 50, 50, 0, 0, 300, 300)
    s.add_image(data, 50, 50, 300, 300, 300, 300)
    img = render(s)  # 600 x 600 px with two large images: banded
    assert np.array_equal(img[:300, :300], img[300:, 300:])


# ------------------------------------------------------------------ banding


def mixed_content(s):
    rng = np.random.default_rng(11)
    s.add_path([(10, 10), (600, 450), (30, 400)], stroke_color=(200, 30, 30, 255), stroke_width=3.3, close=True,
               fill_color=(20, 200, 20, 128))
    s.begin_group(1, 0, 0, 1, 0, 0, clip_circle=(320, 240, 150), opacity=0.7)
    xs = np.linspace(0, 1, 300)
    s.add_line_xform(xs, np.sin(xs * 30), 640, 0, -100, 240, (0, 0, 255, 255), 2.5, dash=[6, 3])
    s.end_group()
    s.add_markers_xform(rng.random(500), rng.random(500), 600, 20, -440, 460, "o", 7, (30, 30, 30, 200),
                        edge_color=(255, 0, 0, 255))
    s.add_markers_xform(rng.random(30), rng.random(30), 600, 20, -440, 460, "s", 9, (200, 130, 30, 255))
    s.add_image(image(rng, 30, 40).tobytes(), 40, 30, 400, 50, 200, 150)


def test_banded_render_matches_single_band():
    # A path with neither fill nor stroke draws nothing but counts towards the work
    # estimate: adding a heavy one switches the same picture to banded rendering.
    single = q.Scene(640, 480)
    mixed_content(single)
    banded = q.Scene(640, 480)
    mixed_content(banded)
    banded.add_path([(0, 0), (1, 480)] * 250_000)
    a, b = render(single, dpi=100), render(banded, dpi=100)
    assert a.shape == (667, 889, 4)
    # band clipping can move an edge by a fraction of a sub-pixel
    assert np.abs(a - b).max() <= 2
    assert (a != b).any(axis=2).mean() < 0.01


# ------------------------------------------------------------------ text


needs_text = pytest.mark.skipif(not hasattr(q.Scene, "add_text"), reason="text is built with the fonts and text libraries")


@needs_text
def test_text_glyphs_are_filled():
    s = q.Scene(200, 60)
    s.add_text(10, 40, "Hello", 30.0, color=(200, 0, 0, 255))
    img = render(s)
    ink = img[..., 1] < 128
    rows, cols = np.nonzero(ink)
    # cap height of a 30-point sans face sits about 21 points above the baseline
    assert 17 <= 40 - rows.min() <= 24 and rows.max() <= 40
    assert 10 <= cols.min() <= 14 and 70 <= cols.max() <= 90
    assert img[ink][:, 0].min() >= 190  # drawn in the node colour


@needs_text
def test_text_in_a_banded_render_matches_single_band():
    def scene(heavy):
        s = q.Scene(400, 300)
        for k in range(12):
            s.add_text(10, 20 + 24 * k, "The quick brown fox jumps over the lazy dog", 14.0 + k % 3)
        if heavy:
            s.add_path([(0, 0), (1, 300)] * 100_000)  # invisible, forces bands
        return render(s, dpi=150)

    a, b = scene(False), scene(True)
    assert (a < 128).any()
    assert np.abs(a - b).max() <= 2


# ------------------------------------------------------------------ second renderer


@pytest.mark.skipif(shutil.which("rsvg-convert") is None, reason="rsvg-convert not installed")
def test_agrees_with_rsvg_rendering_of_the_svg():
    if not hasattr(q.Scene, "to_svg"):
        pytest.skip("the SVG writer is not built")
    rng = np.random.default_rng(5)
    s = q.Scene(320, 240)
    s.add_path([(20, 20), (300, 30), (280, 220), (40, 200)], fill_color=(250, 200, 40, 255), close=True,
               stroke_color=(20, 20, 120, 255), stroke_width=3, join="miter")
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(40, 40, 240, 160), opacity=0.6)
    xs = np.linspace(0, 1, 400)
    s.add_line_xform(xs, np.sin(xs * 25), 320, 0, -80, 120, (200, 0, 0, 255), 2.0)
    s.end_group()
    s.add_markers_xform(rng.random(200), rng.random(200), 280, 20, -200, 220, "o", 6, (30, 120, 200, 255),
                        edge_color=(0, 0, 0, 255), edge_width=0.8)
    s.add_markers_xform(rng.random(20), rng.random(20), 280, 20, -200, 220, "^", 8, (90, 20, 90, 255))
    s.add_image(image(rng, 30, 40).tobytes(), 40, 30, 200, 150, 60, 45)
    s.add_path([(10, 230), (310, 230)], stroke_color=(0, 0, 0, 255), stroke_width=1.5, dash=[6, 3])
    ours = render(s, dpi=144)
    run = subprocess.run(["rsvg-convert", "-d", "144", "-p", "144", "-b", "white"],
                         input=s.to_svg(dpi=144).encode(), capture_output=True, check=True)
    theirs = np.asarray(Image.open(io.BytesIO(run.stdout)).convert("RGBA")).astype(int)
    assert ours.shape == theirs.shape
    # two anti-aliasing rasterisers differ only along edges
    rms = np.sqrt(((ours[..., :3] - theirs[..., :3]) ** 2).mean())
    assert rms < 4.0, rms


# ------------------------------------------------------------------ band skipping


def banded_twin(build, w, h):
    """The same picture built twice, the second with a paintless heavy path
    that only raises the work estimate, so it renders in bands."""
    single, banded = q.Scene(w, h), q.Scene(w, h)
    build(single)
    build(banded)
    banded.add_path([(0, 0), (1, h)] * 250_000)
    return single, banded


def labels_and_strokes(s):
    # labels at every offset to a 32-row band edge, some partly off the page
    for k in range(40):
        s.add_text(-12 + 17 * (k % 9), 6 + 11.3 * k + 0.37 * k, f"Wg{k} jq|", 9.0 + (k % 4),
                   color=(20 * (k % 10), 40, 160, 255))
    s.begin_group(0.8, 0.6, -0.6, 0.8, 260, 40)  # rotated text
    s.add_text(0, 0, "rotated text crosses bands", 16.0)
    s.end_group()
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(200, 150, 180, 200), opacity=0.6)
    for k in range(12):
        s.add_text(190, 160 + 16 * k, "clipped and faded label", 12.0, color=(200, 0, 0, 255))
    s.end_group()
    # wide mitred strokes whose corners poke into the next band
    for k in range(8):
        y = 40 + 47 * k
        s.add_path([(420, y), (600, y + 3), (430, y + 9)], stroke_color=(0, 90, 0, 255), stroke_width=4.0 + k,
                   join="miter")
        rect(s, 610, y - 5, 20, 7.3, (90, 0, 90, 200))


@needs_text
@pytest.mark.parametrize("dpi", [72, 100, 150])
def test_banded_text_and_small_paths_match_single_band(dpi):
    single, banded = banded_twin(labels_and_strokes, 640, 480)
    a, b = render(single, dpi=dpi), render(banded, dpi=dpi)
    ink = (a[..., :3] < 200).any(axis=2)
    assert ink.sum() > 5000  # the picture is not empty
    # band clipping can move an edge by a fraction of a sub-pixel; a glyph or
    # path wrongly left out of a band would differ by far more
    assert np.abs(a - b).max() <= 2
    assert (a != b).any(axis=2).mean() < 0.01


@needs_text
def test_banded_text_repeated_glyphs_draw_every_occurrence():
    # one glyph outline serves many occurrences: each must land at its own place
    def build(s):
        for k in range(30):
            s.add_text(10 + 19 * k, 30 + 13 * k, "H", 12.0)

    single, banded = banded_twin(build, 640, 480)
    a, b = render(single, dpi=100), render(banded, dpi=100)
    assert np.abs(a - b).max() <= 2
    k_px = 100 / 72
    for k in range(30):
        x, y = 10 + 19 * k, 30 + 13 * k
        cell = b[round((y - 9) * k_px) : round(y * k_px), round(x * k_px) : round((x + 9) * k_px)]
        assert cell[..., 0].min() < 100, k  # every H is inked where it was placed


# ------------------------------------------------------------------ resampling in strips


def box_reference(src, w, h):
    """Separable box filter in float64 over premultiplied colour (reference)."""
    def taps(a, b):
        s = a / b
        m = np.zeros((b, a))
        for e in range(b):
            t0, t1 = e * s, e * s + s
            for k in range(int(math.floor(t0)), min(a, int(math.ceil(t1)))):
                m[e, k] = max(0.0, min(t1, k + 1) - max(t0, k))
            m[e] /= m[e].sum()
        return m
    H, W, _ = src.shape
    f = src.astype(float)
    f[..., :3] *= f[..., 3:] / 255
    out = np.einsum("yk,kxc->yxc", taps(H, h), np.einsum("xk,ykc->yxc", taps(W, w), f))
    a = out[..., 3:]
    rgb = np.divide(out[..., :3] * 255, a, out=np.zeros_like(out[..., :3]), where=a > 0)
    return np.concatenate([rgb, a], axis=2)


@pytest.mark.parametrize("src, dst", [((120, 40), (70, 100)), ((40, 120), (100, 70)), ((300, 90), (97, 65)),
                                      ((33, 70), (250, 81))])
def test_resampled_image_matches_box_filter_across_strips(src, dst):
    # target heights above one strip of rows, in both pass orders
    rng = np.random.default_rng(9)
    (sw, sh), (dw, dh) = src, dst
    px = rng.integers(0, 256, (sh, sw, 4), dtype=np.uint8)
    px[..., 3] = np.where(rng.random((sh, sw)) < 0.2, 0, 255)
    s = q.Scene(dw, dh)
    s.add_image(px.tobytes(), sw, sh, 0, 0, dw, dh)
    got = render(s, transparent=True)
    ref = box_reference(px, dw, dh)
    assert got.shape == (dh, dw, 4)
    assert np.abs(got[..., 3] - ref[..., 3]).max() <= 1
    opaque = got[..., 3] == 255
    assert np.abs(got[opaque][:, :3] - ref[opaque][:, :3]).max() <= 2


def _wide_fill(s, w):
    rect(s, 0, 0, w, 2, RED)


def _wide_clipped_fill(s, w):
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(0.5, 0, w, 2))  # a partial first pixel: a mask, not a box
    rect(s, 0, 0, w, 2, RED)
    s.end_group()


def _wide_image(s, w):
    s.add_image(bytes(RED) * 4, 2, 2, 0, 0, w, 2)


@pytest.mark.parametrize("draw", [_wide_fill, _wide_clipped_fill, _wide_image])
@pytest.mark.parametrize("width", [32767, 32768, 40000, 70000])
def test_rows_wider_than_16_bit_spans_are_covered_to_the_end(draw, width):
    s = q.Scene(width, 2)
    draw(s, width)
    img = render(s)
    assert img.shape == (2, width, 4)
    # every pixel after the first is fully red
    assert (img[:, 1:] == RED).all()


# Rasters may be up to 2^29 - 1 px wide, far beyond the rasteriser's 24.8
# fixed-point coordinates (2^23 px); such rows are drawn in column windows.
COLUMN_WINDOW = 1 << 22


def _far_elements(s, x0, y0=0.0):
    """One of each kind of drawing, side by side from x0, within rows y0..y0 + 4."""
    rect(s, x0, y0, 40, 4, RED)
    s.add_path([(x0 + 60, y0 + 2), (x0 + 100, y0 + 2)], stroke_color=BLUE, stroke_width=2)
    s.begin_group(1, 0, 0, 1, 0, 0, clip=(x0 + 120, y0, 20, 4))
    rect(s, x0 + 100, y0, 60, 4, GREEN)
    s.end_group()
    # scaled, so drawn through the rasteriser, not copied
    s.add_image(bytes((255, 0, 255, 255)) * 6, 3, 2, x0 + 180, y0, 10, 4)
    for n, start in ((64, 200), (10, 300)):  # stamped markers, and path-drawn ones
        xs = np.arange(n) + x0 + start  # whole pixels: exact in 32-bit floats up to 2^24
        s.add_markers_xform(xs, np.full(n, y0 + 2.0), 1, 0, 1, 0, "s", 2.0, (0, 255, 255, 255))


def test_far_right_of_a_very_wide_raster_is_drawn_in_place():
    pytest.importorskip("PIL").Image.MAX_IMAGE_PIXELS = None
    x0 = 8_500_000.0  # beyond 2^23 px
    s = q.Scene(9_000_000, 4)
    _far_elements(s, x0)
    img = render(s)
    row = img[2]

    def columns(rgb):
        hit = np.flatnonzero((row[:, :3] == rgb).all(axis=1))
        return (int(hit.min() - x0), int(hit.max() - x0), len(hit)) if len(hit) else None

    assert columns([255, 0, 0]) == (0, 39, 40)
    assert columns([0, 0, 255]) == (60, 99, 40)
    assert columns([0, 128, 0]) == (120, 139, 20)
    assert columns([255, 0, 255]) == (180, 189, 10)
    assert columns([0, 255, 255]) == (199, 309, 76)
    # and nothing anywhere else
    assert (img[:, : int(x0)] == 255).all() and (img[:, int(x0) + 320 :] == 255).all()


def test_column_windows_meet_without_a_seam():
    # Everything drawn across the window edge in rows 0-3 matches the same
    # drawing 1000 px to the left (within one window) in rows 4-7. An edge cut
    # at the window edge is resumed from a rounded point, which may move the
    # coverage of its pixels by a level (in the clip mask and in the fill:
    # two); nothing is lost or doubled there.
    pytest.importorskip("PIL").Image.MAX_IMAGE_PIXELS = None
    s = q.Scene(COLUMN_WINDOW + 5000, 8)
    for x0, y0 in ((COLUMN_WINDOW - 150.5, 0.0), (COLUMN_WINDOW - 1150.5, 4.0)):
        _far_elements(s, x0, y0)
        # across the edge: a clipped, stroked fill and a scaled image (every
        # coordinate exact in 32-bit floats on both sides of 2^22)
        s.begin_group(1, 0, 0, 1, 0, 0, clip=(x0 + 95.5, y0, 155, 3.75))
        s.add_path([(x0 + 100.25, y0 + 0.5), (x0 + 260.5, y0 + 3.5), (x0 + 90.75, y0 + 3.25)],
                   fill_color=(0, 0, 0, 200), stroke_color=(90, 0, 0, 255), stroke_width=0.75, close=True)
        s.end_group()
        s.add_image(bytes(range(24)), 3, 2, x0 + 140.25, y0 + 0.5, 20.25, 3)
    img = render(s)
    a = img[0:4, COLUMN_WINDOW - 200 : COLUMN_WINDOW + 400]
    b = img[4:8, COLUMN_WINDOW - 1200 : COLUMN_WINDOW - 600]
    assert (a != 255).any()
    assert np.abs(a - b).max() <= 2
