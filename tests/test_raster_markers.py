"""Marker stamping: nodes of 64 or more centres are drawn from pre-rasterised
tiles, smaller ones (and shapes too big for a tile) marker by marker as paths.
The two must agree up to the 1/8-pixel quantisation of the stamped positions."""
import io

import numpy as np
import pytest
from PIL import Image

import _quillmar_core as q

FILL = (30, 100, 200, 255)
EDGE = (200, 0, 0, 255)
W, H = 200, 150
COEF = (180, 10, -130, 140)  # data in [0, 1] -> page


def render(scene, dpi=150):
    data = scene.to_png(dpi=dpi)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA")).astype(int)


def points(n, seed=3):
    rng = np.random.default_rng(seed)
    return rng.random(n), rng.random(n)


def add(scene, xs, ys, marker="o", size=9.0, colors=None, coef=COEF, **kw):
    if colors is None:
        scene.add_markers_xform(xs, ys, *coef, marker, size, kw.pop("fill", FILL), **kw)
    else:
        scene.add_markers_xform_colored(xs, ys, *coef, marker, size, colors, **kw)


def stamped_and_paths(xs, ys, colors=None, group=None, **kw):
    """The same markers as one node (stamped when >= 64) and as nodes of 63 and
    the rest (drawn as paths), optionally inside a group."""
    out = []
    for split in (False, True):
        s = q.Scene(W, H)
        if group:
            s.begin_group(*group[0], **group[1])
        if split:
            add(s, xs[:63], ys[:63], colors=None if colors is None else colors[:63], **kw)
            add(s, xs[63:], ys[63:], colors=None if colors is None else colors[63:], **kw)
        else:
            add(s, xs, ys, colors=colors, **kw)
        if group:
            s.end_group()
        out.append(render(s))
    return out


def assert_close(a, b):
    d = np.abs(a - b)
    # edges move by at most 1/16 pixel; interiors are identical
    assert d.max() <= 40, d.max()
    assert d.mean() < 0.5, d.mean()


@pytest.mark.parametrize("marker", ["o", "s", "D", "^", "v", "+", "x"])
@pytest.mark.parametrize("edge_width", [None, 0.5, 3.0])
def test_stamped_markers_match_path_drawn_ones(marker, edge_width):
    xs, ys = points(64)
    kw = {} if edge_width is None else {"edge_color": EDGE, "edge_width": edge_width}
    stamped, paths = stamped_and_paths(xs, ys, marker=marker, **kw)
    assert not np.array_equal(stamped, paths)  # really two different code paths
    assert_close(stamped, paths)


def test_wide_strokes_are_not_cut_at_the_tile_border():
    # a 6-point edge reaches 6 px beyond the shape at 150 dpi, far past the
    # 1.5 px anti-aliasing margin
    xs, ys = points(80, seed=8)
    stamped, paths = stamped_and_paths(xs, ys, marker="s", size=12, edge_color=EDGE, edge_width=6.0)
    assert_close(stamped, paths)


def test_per_marker_colours():
    xs, ys = np.linspace(0.05, 0.95, 64), np.full(64, 0.5)
    rng = np.random.default_rng(1)
    colors = [tuple(int(v) for v in c) + (255,) for c in rng.integers(0, 256, (64, 3))]
    stamped, paths = stamped_and_paths(xs, ys, colors=colors, marker="s", size=2.0)
    assert_close(stamped, paths)
    # each marker's centre pixel has exactly its own colour
    for x, c in zip(xs, colors):
        px = int((COEF[0] * x + COEF[1]) * 150 / 72)
        py = int((COEF[2] * 0.5 + COEF[3]) * 150 / 72)
        assert stamped[py, px].tolist() == list(c)


def test_coloured_markers_with_edges():
    xs, ys = points(100, seed=4)
    rng = np.random.default_rng(2)
    colors = [tuple(int(v) for v in c) for c in rng.integers(0, 256, (100, 4))]
    stamped, paths = stamped_and_paths(xs, ys, colors=colors, edge_color=(0, 0, 0, 255), edge_width=1.0)
    assert_close(stamped, paths)


def test_transparent_colour_leaves_only_the_stroke():
    xs, ys = np.linspace(0.05, 0.95, 64), np.full(64, 0.5)
    clear = [(255, 0, 0, 0)] * 64
    s = q.Scene(W, H)
    add(s, xs, ys, colors=clear, marker="s", size=2)
    assert (render(s) == 255).all()
    s = q.Scene(W, H)
    add(s, xs, ys, colors=clear, marker="s", size=2, edge_color=(0, 0, 0, 255), edge_width=0.3)
    img = render(s)
    cx = int((COEF[0] * xs[10] + COEF[1]) * 150 / 72)
    cy = int((COEF[2] * 0.5 + COEF[3]) * 150 / 72)
    assert img[cy, cx].tolist() == [255, 255, 255, 255]  # the inside shows the page
    assert (img[cy - 4 : cy + 5, cx, 0] < 128).any()  # the square's edge is drawn


def test_markers_are_clipped_at_the_raster_edge():
    # centres on and just beyond the four sides of the page
    t = np.linspace(0, 1, 20)
    xs = np.concatenate([t, t, np.zeros(20) - 0.01, np.ones(20) + 0.01])
    ys = np.concatenate([np.zeros(20), np.ones(20), t, t])
    coef = (W, 0, -H, H)
    stamped, paths = stamped_and_paths(xs, ys, coef=coef, marker="o", size=14, edge_color=EDGE)
    assert_close(stamped, paths)
    assert (stamped[0, :, 0] < 255).any() and (stamped[-1, :, 0] < 255).any()


def test_markers_entirely_outside_leave_the_raster_untouched():
    xs = np.concatenate([np.full(40, -1.0), np.full(40, 2.0)])
    ys = np.concatenate([np.linspace(-5, 5, 40), np.linspace(-5, 5, 40)])
    s = q.Scene(W, H)
    add(s, xs, ys, coef=(W, 0, -H, H), marker="o", size=10, edge_color=EDGE)
    assert (render(s) == 255).all()


def test_stamped_markers_respect_a_clip_with_partial_coverage():
    xs, ys = points(200, seed=6)
    group = ((1, 0, 0, 1, 0, 0), {"clip": (40.3, 30.7, 100.2, 60.4)})
    stamped, paths = stamped_and_paths(xs, ys, group=group, marker="o", size=8, edge_color=EDGE)
    assert_close(stamped, paths)
    # nothing outside the clip rectangle (in pixels at 150 dpi, with an AA pixel)
    k = 150 / 72
    x0, y0, x1, y1 = int(40.3 * k), int(30.7 * k), int(140.5 * k) + 1, int(91.1 * k) + 1
    outside = np.ones(stamped.shape[:2], bool)
    outside[y0 : y1 + 1, x0 : x1 + 1] = False
    assert (stamped[outside] == 255).all()
    # the clip's partial pixels scale the stamped coverage
    edge_col = stamped[y0 + 5 : y1 - 5, x0, 0]
    assert (edge_col > 0).all()


def test_markers_in_a_scaled_group():
    xs, ys = points(70, seed=9)
    group = ((1.5, 0, 0.3, 0.8, -10, 5), {})
    stamped, paths = stamped_and_paths(xs, ys, group=group, marker="^", size=7, edge_color=EDGE)
    assert_close(stamped, paths)


def test_tile_size_limit_falls_back_to_paths():
    # at 72 dpi a circle of diameter 93 needs a 96-pixel tile (stamped); 94
    # needs 98 pixels and is drawn as paths, so splitting the node changes nothing
    xs = np.linspace(0.1, 0.9, 64)
    ys = np.full(64, 0.5)
    coef = (W, 0, -H, H)
    for size, stamped in ((93.0, True), (94.0, False)):
        a, b = [], []
        for split in (False, True):
            s = q.Scene(W, H)
            if split:
                add(s, xs[:63], ys[:63], coef=coef, size=size, fill=(30, 100, 200, 40))
                add(s, xs[63:], ys[63:], coef=coef, size=size, fill=(30, 100, 200, 40))
            else:
                add(s, xs, ys, coef=coef, size=size, fill=(30, 100, 200, 40))
            (a if not split else b).append(render(s, dpi=72))
        assert np.array_equal(a[0], b[0]) != stamped


def test_phase_rounding_to_the_next_pixel():
    # X = 10.97 uses phase 0 of pixel 11: the stamp lands exactly where a path
    # marker at X = 11 would
    s = q.Scene(40, 20)
    s.add_markers_xform([10.97] * 64, [10.0] * 64, 1, 0, 1, 0, "o", 5, (0, 0, 0, 255))
    stamped = render(s, dpi=72)
    s = q.Scene(40, 20)
    s.add_markers_xform([11.0] * 63, [10.0] * 63, 1, 0, 1, 0, "o", 5, (0, 0, 0, 255))
    s.add_markers_xform([11.0], [10.0], 1, 0, 1, 0, "o", 5, (0, 0, 0, 255))
    assert np.abs(stamped - render(s, dpi=72)).max() <= 2


def test_empty_markers_node_and_empty_shape():
    s = q.Scene(20, 20)
    s.add_markers_xform([], [], 1, 0, 1, 0, "o", 5, (0, 0, 0, 255))
    s.add_markers_xform(np.arange(100.0), np.arange(100.0), 1, 0, 1, 0, "o", 0.0, (0, 0, 0, 255))
    s.add_markers_xform([-1.0] * 70, [5.0] * 70, 1, 0, 1, 0, "o", 4, (0, 0, 0, 255), x_scale="log")
    assert (render(s) == 255).all()


@pytest.mark.parametrize("n", [40_000, 40_001])
def test_many_markers_keep_their_drawing_order_across_bands(n):
    # the second half repeats the first half's centres in another colour, so
    # every centre pixel must show the later colour wherever bands cut the page
    half = n // 2
    rng = np.random.default_rng(5)
    xs0, ys0 = rng.random(n - half), rng.random(n - half)
    xs, ys = np.concatenate([xs0[:half], xs0]), np.concatenate([ys0[:half], ys0])
    first, second = (220, 20, 20, 255), (20, 20, 220, 255)
    colors = [first] * half + [second] * (n - half)
    s = q.Scene(640, 480)
    coef = (600, 20, -440, 460)
    add(s, xs, ys, marker="s", size=3.0, colors=colors, coef=coef)
    img = render(s, dpi=100)
    px = ((coef[0] * xs0 + coef[1]) * 100 / 72).astype(int)
    py = ((coef[2] * ys0 + coef[3]) * 100 / 72).astype(int)
    assert (img[py, px] == np.array(second)).all()


@pytest.mark.parametrize("size", [3e19, 1e30])
def test_markers_too_large_for_any_tile_are_drawn_as_paths(size):
    # the tile bounds of such a shape saturate; the node must still render like
    # the path-drawn split and cover the page
    xs = np.linspace(0.1, 0.9, 64)
    stamped, paths = stamped_and_paths(xs, xs, marker="s", size=size, fill=(255, 0, 0, 255))
    assert np.array_equal(stamped, paths)
    assert (stamped == [255, 0, 0, 255]).all()


@pytest.mark.parametrize("n, dpi", [(40_000, 200), (5_000, 300), (40_001, 72)])
def test_tall_markers_keep_their_drawing_order_in_every_band_they_reach(n, dpi):
    # Squares taller than a band: each band draws the markers whose tiles start
    # in it or in the bands above that reach it, merged in node order. Inside
    # any square no edge comes near, a pixel shows the last square covering it.
    rng = np.random.default_rng(n)
    shown = np.sort(rng.choice(n, 300, replace=False))
    xs = np.full(n, 0.5)
    ys = np.full(n, -50.0)  # off the page: never drawn
    xs[shown], ys[shown] = rng.random(300), rng.random(300)
    colors = [(0, 0, 0, 255)] * n
    palette = rng.integers(0, 256, (300, 3))
    for k, i in enumerate(shown):
        colors[i] = tuple(int(v) for v in palette[k]) + (255,)
    s = q.Scene(640, 480)
    coef = (600, 20, -440, 460)
    add(s, xs, ys, marker="s", size=20.0, colors=colors, coef=coef)
    img = render(s, dpi=dpi)
    k = dpi / 72
    half = 10 * k
    want = np.full(img.shape[:2] + (3,), -1)
    near_edge = np.zeros(img.shape[:2], bool)
    for j, i in enumerate(shown):
        cx, cy = (coef[0] * xs[i] + coef[1]) * k, (coef[2] * ys[i] + coef[3]) * k
        x0, y0 = max(0, int(cx - half - 3)), max(0, int(cy - half - 3))
        x1, y1 = min(img.shape[1], int(cx + half + 4)), min(img.shape[0], int(cy + half + 4))
        gy, gx = np.mgrid[y0:y1, x0:x1] + 0.5
        dx, dy = np.abs(gx - cx), np.abs(gy - cy)
        inside = (dx < half - 1.5) & (dy < half - 1.5)
        want[y0:y1, x0:x1][inside] = palette[j]
        near_edge[y0:y1, x0:x1] |= (dx < half + 1.5) & (dy < half + 1.5) & ~inside
    ok = (want[..., 0] >= 0) & ~near_edge
    assert ok.sum() > 20_000
    assert np.array_equal(img[ok][:, :3], want[ok])
