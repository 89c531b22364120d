"""contour_lines, contourf_image, gaussian_kde and the grid guards."""
import math
import sys

import numpy as np
import pytest

import _quillmar_core as q

NAN, INF = math.nan, math.inf
BIG = sys.float_info.max
# Scaling by a power of two is exact, so the same grid scaled down to ordinary
# magnitudes is a reference for grids near the largest doubles.
DOWN = 2.0**-60


# ---------------------------------------------------------------- contour_lines


@pytest.mark.parametrize(
    "values, w, h, levels, expected",
    [
        # case 2: right -> bottom
        ([0, 0, 0, 1], 2, 2, [0.5], [(0, False, [(1.0, 0.5), (0.5, 1.0)])]),
        # one high value in the middle: a closed loop of four points
        ([0, 0, 0, 0, 1, 0, 0, 0, 0], 3, 3, [0.5],
         [(0, True, [(1.0, 0.5), (0.5, 1.0), (1.0, 1.5), (1.5, 1.0)])]),
        # saddle with TL and BR high, centre 0.5 >= 0.5: top -> right, bottom -> left
        ([1, 0, 0, 1], 2, 2, [0.5], [(0, False, [(0.5, 0.0), (1.0, 0.5)]), (0, False, [(0.5, 1.0), (0.0, 0.5)])]),
        # the same saddle below the centre value: left -> top, right -> bottom
        ([1, 0, 0, 1], 2, 2, [0.6], [(0, False, [(0.0, 0.4), (0.4, 0.0)]), (0, False, [(1.0, 0.6), (0.6, 1.0)])]),
        # the other saddle (TR and BL high) at its centre value joins the high corners
        ([0, 1, 1, 0], 2, 2, [0.5], [(0, False, [(0.0, 0.5), (0.5, 0.0)]), (0, False, [(1.0, 0.5), (0.5, 1.0)])]),
        ([0, 1, 2, 3], 1, 4, [0.5], []),
        ([0, 1, 2, 3], 4, 1, [0.5], []),
        ([0, 1, 2, 3], 2, 2, [], []),
        ([1, 1, 1, 1], 2, 2, [1.0], []),  # every corner >= L: case 15
        # levels keep their order and index; a level index per line
        ([0, 0, 0, 2], 2, 2, [1.5, 0.5], [(0, False, [(1.0, 0.75), (0.75, 1.0)]),
                                          (1, False, [(1.0, 0.25), (0.25, 1.0)])]),
    ],
)
def test_contour_cases(values, w, h, levels, expected):
    got = q.contour_lines(values, w, h, levels)
    assert [(k, c) for k, c, _ in got] == [(k, c) for k, c, _ in expected]
    for (_, _, pts), (_, _, want) in zip(got, expected):
        assert np.allclose(pts, want, rtol=0, atol=1e-15) and len(pts) == len(want)


@pytest.mark.parametrize(
    "values, w, h, levels, expected",
    [
        # case 2 between -1.7e308 and 1.7e308: the crossing is half-way, not at a corner
        ([-1.7e308, -1.7e308, -1.7e308, 1.7e308], 2, 2, [0.0], [(0, False, [(1.0, 0.5), (0.5, 1.0)])]),
        ([-1.7e308, 1.7e308, -1.7e308, 1.7e308], 2, 2, [0.85e308], [(0, False, [(0.75, 0.0), (0.75, 1.0)])]),
        # a level next to the smallest double between corners of opposite sign
        ([-BIG, -BIG, -BIG, BIG], 2, 2, [-1.7e308],
         [(0, False, [(1.0, (BIG - 1.7e308) / 2 / BIG), ((BIG - 1.7e308) / 2 / BIG, 1.0)])]),
        # saddle whose corner sum passes the largest double: the centre 0.85e308 is below
        # the level, so the high corners are not joined
        ([1.7e308, 0, 0, 1.7e308], 2, 2, [1e308],
         [(0, False, [(0.0, 7 / 17), (7 / 17, 0.0)]), (0, False, [(1.0, 10 / 17), (10 / 17, 1.0)])]),
        # the same saddle with the level below its centre joins them
        ([1.7e308, 0, 0, 1.7e308], 2, 2, [0.5e308],
         [(0, False, [(12 / 17, 0.0), (1.0, 5 / 17)]), (0, False, [(5 / 17, 1.0), (0.0, 12 / 17)])]),
    ],
)
def test_contour_lines_past_the_largest_double(values, w, h, levels, expected):
    got = q.contour_lines(values, w, h, levels)
    assert [(k, c) for k, c, _ in got] == [(k, c) for k, c, _ in expected]
    for (_, _, pts), (_, _, want) in zip(got, expected):
        assert np.allclose(pts, want, rtol=0, atol=1e-15) and len(pts) == len(want)
    assert got == q.contour_lines([v * DOWN for v in values], w, h, [v * DOWN for v in levels])


def part_crossings(z, w, h, L):
    """Every crossing point of level L by the marching-squares formulas in Python floats."""
    pts = set()
    for t in range(h - 1):
        for i in range(w - 1):
            tl, tr, br, bl = z[t * w + i], z[t * w + i + 1], z[(t + 1) * w + i + 1], z[(t + 1) * w + i]
            case = 8 * (tl >= L) + 4 * (tr >= L) + 2 * (br >= L) + (bl >= L)
            if case in (0, 15):
                continue

            def frac(a, b):
                return 0.5 if a == b else (L - a) / (b - a)

            if (tl >= L) != (tr >= L):
                pts.add((i + frac(tl, tr), float(t)))
            if (tl >= L) != (bl >= L):
                pts.add((float(i), t + frac(tl, bl)))
            if (tr >= L) != (br >= L):
                pts.add((i + 1.0, t + frac(tr, br)))
            if (bl >= L) != (br >= L):
                pts.add((i + frac(bl, br), t + 1.0))
    return pts


@pytest.mark.parametrize("seed, scale", [(1, 1.0), (2, 1e-300), (3, 1e300), (4, 3.7e5)])
def test_contour_points_follow_the_interpolation_bit_for_bit(seed, scale):
    w, h = 9, 7
    z = (np.random.default_rng(seed).standard_normal(w * h) * scale).tolist()
    levels = [-0.5 * scale, 0.0, 0.3 * scale]
    lines = q.contour_lines(z, w, h, levels)
    for k, L in enumerate(levels):
        got = {p for lk, _, pts in lines if lk == k for p in pts}
        assert got == part_crossings(z, w, h, L)


def test_nan_corner_removes_its_cells_and_opens_the_loop():
    z = [0, 0, 0, 0, 1, 0, 0, 0, NAN]
    # the bottom-right cell is skipped: the loop around the centre becomes a chain
    lines = q.contour_lines(z, 3, 3, [0.5])
    assert len(lines) == 1
    k, closed, pts = lines[0]
    assert not closed and len(pts) == 4
    assert pts[0] == (1.5, 1.0) and pts[-1] == (1.0, 1.5)  # both ends on edges of the skipped cell


def test_open_chains_come_before_loops_and_follow_creation_order():
    # a loop around (1, 1) and an open line near the bottom-right corner
    z = np.zeros((5, 5))
    z[1, 1] = 1
    z[4, 4] = 1
    lines = q.contour_lines(z.ravel(), 5, 5, [0.5])
    assert [c for _, c, _ in lines] == [False, True]
    assert lines[0][2] == [(4.0, 3.5), (3.5, 4.0)]


def test_radial_field_gives_a_closed_circle():
    n = 101
    ax = np.linspace(-1, 1, n)
    x, y = np.meshgrid(ax, ax)
    r = np.hypot(x, y)
    lines = q.contour_lines(r.ravel(), n, n, [0.5])
    assert len(lines) == 1
    k, closed, pts = lines[0]
    assert k == 0 and closed
    p = np.array(pts)
    # grid units -> data units
    px = -1 + p[:, 0] * (2 / (n - 1))
    py = -1 + p[:, 1] * (2 / (n - 1))
    radius = np.hypot(px, py)
    assert np.all(np.abs(radius - 0.5) < 2e-3)
    # consecutive points are neighbours on the loop (no jumps), and the loop goes all the way round
    steps = np.hypot(np.diff(px, append=px[:1]), np.diff(py, append=py[:1]))
    assert steps.max() < 2 * (2 / (n - 1))
    angles = np.unwrap(np.arctan2(py, px))
    assert abs(abs(angles[-1] - angles[0]) - 2 * math.pi) < 0.1
    assert pts[0] != pts[-1]  # a closed line does not repeat its first point


def test_many_levels_on_a_large_grid_are_ordered_and_complete():
    # levels run in parallel; the result must still come level by level
    n = 300
    ax = np.linspace(-3, 3, n)
    x, y = np.meshgrid(ax, ax)
    z = np.sin(x * 2) * np.cos(y * 3)
    levels = np.linspace(-0.9, 0.9, 9)
    lines = q.contour_lines(z.ravel(), n, n, levels)
    ks = [k for k, _, _ in lines]
    assert ks == sorted(ks) and set(ks) == set(range(9))
    for k, closed, pts in lines:
        p = np.array(pts)
        vals = sample_bilinear(z, p[:, 0], p[:, 1])
        assert np.allclose(vals, levels[k], atol=0.02)
    assert lines == q.contour_lines(z.ravel(), n, n, levels)


def segment_count(z, level):
    """Marching-squares segments a grid yields: one per crossed cell, two for saddles."""
    h, w = z.shape
    count = 0
    for t in range(h - 1):
        for i in range(w - 1):
            corners = (z[t, i], z[t, i + 1], z[t + 1, i + 1], z[t + 1, i])
            if not all(math.isfinite(c) for c in corners):
                continue
            case = sum(8 >> k for k, c in enumerate(corners) if c >= level)
            count += {0: 0, 15: 0, 5: 2, 10: 2}.get(case, 1)
    return count


@pytest.mark.parametrize("seed", range(4))
def test_every_crossed_cell_is_in_a_line(seed):
    # long runs of equal values (skipped in bulk), ties with the level and NaN holes
    rng = np.random.default_rng(seed)
    z = np.repeat(rng.integers(0, 3, (40, 12)).astype(float), 6, axis=1)[:, :67]
    z[rng.random(z.shape) < 0.02] = NAN
    for level in (0.5, 1.0, 2.0):
        lines = q.contour_lines(z.ravel(), z.shape[1], z.shape[0], [level])
        segments = sum(len(p) - (0 if closed else 1) for _, closed, p in lines)
        assert segments == segment_count(z, level)


def sample_bilinear(z, gx, gy):
    h, w = z.shape
    c0 = np.clip(np.floor(gx).astype(int), 0, w - 2)
    r0 = np.clip(np.floor(gy).astype(int), 0, h - 2)
    fx, fy = gx - c0, gy - r0
    top = z[r0, c0] * (1 - fx) + z[r0, c0 + 1] * fx
    bot = z[r0 + 1, c0] * (1 - fx) + z[r0 + 1, c0 + 1] * fx
    return top * (1 - fy) + bot * fy


@pytest.mark.parametrize("name, call", [
    ("contour_lines", lambda v, w, h: q.contour_lines(v, w, h, [0.5])),
    ("contourf_image", lambda v, w, h: q.contourf_image(v, w, h, [0, 1], bytes(4), 1)),
])
def test_grid_guards(name, call):
    with pytest.raises(ValueError) as info:
        call([1.0] * 5, 2, 3)
    assert str(info.value) == (
        f"{name}: grid is 2x3 = 6 values but only 5 were given; rows must all be the same length")
    with pytest.raises(ValueError) as info:
        call([1.0], 2**32, 2**32)
    assert str(info.value) == f"{name}: grid shape 4294967296x4294967296 overflows"
    # a longer input is accepted; zero-sized grids need no data
    call([1.0] * 7, 2, 3)
    call([], 0, 5)


def test_contour_argument_errors():
    with pytest.raises(OverflowError):
        q.contour_lines([1.0], -1, 1, [0.5])
    with pytest.raises(TypeError, match="^argument 'levels': "):
        q.contour_lines([1.0], 1, 1, "0.5")


# ---------------------------------------------------------------- contourf_image

RED, GREEN, BLUE = (255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)
LUT = bytes(RED + GREEN + BLUE)


def pixels(result):
    data, W, H = result
    return np.frombuffer(data, np.uint8).reshape(H, W, 4)


def test_contourf_size_and_upsampling():
    data, W, H = q.contourf_image([0, 1, 2, 3, 4, 5], 3, 2, [0, 2.5, 5], LUT, 4)
    assert (W, H, len(data)) == (9, 5, 180)
    assert q.contourf_image([0, 1, 2, 3, 4, 5], 3, 2, [0, 2.5, 5], LUT, 0)[1:] == (3, 2)


def test_contourf_orientation_and_bands():
    # grid row 0 is the bottom of the picture
    z = [0, 0, 0, 3, 3, 3]  # row 0 low, row 1 high
    img = pixels(q.contourf_image(z, 3, 2, [0, 1, 2, 3], LUT, 3))
    assert tuple(img[0, 0]) == BLUE and tuple(img[-1, 0]) == RED
    # bilinear rows: v = 3 * (H - 1 - r) / (H - 1), with H = 4
    assert [tuple(img[r, 1]) for r in range(4)] == [BLUE, BLUE, GREEN, RED]


@pytest.mark.parametrize(
    "v, colour",
    [
        (1.0, GREEN),  # on an inner edge: the upper band
        (2.0, BLUE),
        (3.0 + 2e-9, BLUE),  # within 1e-9 of the span beyond the top edge
        (0.0 - 2e-9, RED),
        (3.0 + 1e-8, (0, 0, 0, 0)),  # further outside: transparent
        (-1e-8, (0, 0, 0, 0)),
        (NAN, (0, 0, 0, 0)),
        (INF, (0, 0, 0, 0)),
    ],
)
def test_contourf_band_edges(v, colour):
    img = pixels(q.contourf_image([v] * 4, 2, 2, [0, 1, 2, 3], LUT, 1))
    assert {tuple(p) for p in img.reshape(-1, 4)} == {colour}


@pytest.mark.parametrize(
    "values, w, h, edges, up, expected_rows",
    [
        # corners of opposite sign near the largest doubles: every sample lies between
        # them, so every pixel is painted; 0 (the middle column) is on the inner edge
        ([-1.7e308, 1.7e308, -1.7e308, 1.7e308], 2, 2, [-1.7e308, 0, 1.7e308], 4, [[RED] * 2 + [GREEN] * 3] * 5),
        # edges spanning past the largest double keep a finite tolerance: BIG is outside
        ([BIG] * 4, 2, 2, [-1.7e308, 1.7e308], 1, [[(0, 0, 0, 0)] * 2] * 2),
        ([1.7e308 + 1e299] * 4, 2, 2, [-1.7e308, 1.7e308], 1, [[RED] * 2] * 2),
        ([-BIG, BIG, BIG, -BIG], 2, 2, [-BIG, 0, BIG], 2, [[GREEN, GREEN, RED], [GREEN, GREEN, GREEN],
                                                          [RED, GREEN, GREEN]]),
    ],
)
def test_contourf_past_the_largest_double(values, w, h, edges, up, expected_rows):
    got = q.contourf_image(values, w, h, edges, LUT, up)
    assert pixels(got).tolist() == [[list(p) for p in row] for row in expected_rows]
    assert got == q.contourf_image([v * DOWN for v in values], w, h, [e * DOWN for e in edges], LUT, up)


def test_contourf_random_grid_near_the_largest_doubles_matches_the_scaled_grid():
    z = (np.random.default_rng(8).uniform(-1, 1, 48) * BIG).tolist()
    edges = [-BIG, -1e308, 0.0, 1e308, BIG]
    lut = bytes(RED + GREEN + BLUE + (9, 9, 9, 255))
    got = q.contourf_image(z, 8, 6, edges, lut, 3)
    assert (pixels(got)[:, :, 3] == 255).all()  # every sample lies between the end edges
    assert got == q.contourf_image([v * DOWN for v in z], 8, 6, [e * DOWN for e in edges], lut, 3)


def test_contourf_unsorted_edges_walk_in_the_given_order():
    # edges [0, 2, 1, 3]: 1.5 is below 2, so the walk stops at band 0
    img = pixels(q.contourf_image([1.5] * 4, 2, 2, [0, 2, 1, 3], LUT, 1))
    assert tuple(img[0, 0]) == RED


def test_contourf_many_sorted_edges_agree_with_the_walk():
    edges = np.linspace(0, 1, 200).tolist()
    lut = bytes(range(256)) * 4  # a distinct colour for every band
    z = np.random.default_rng(2).uniform(-0.1, 1.1, 400).tolist()
    up = 3
    img = pixels(q.contourf_image(z, 20, 20, edges, lut, up))
    H, W = img.shape[:2]
    for r in range(0, H, 7):
        for c in range(0, W, 5):
            # the bilinear sample and the band walk, step by step
            gy, gx = (H - 1 - r) / up, c / up
            r0, c0 = math.floor(gy), math.floor(gx)
            fy, fx = gy - r0, gx - c0
            r1, c1 = min(r0 + 1, 19), min(c0 + 1, 19)
            a = z[r0 * 20 + c0] + fx * (z[r0 * 20 + c1] - z[r0 * 20 + c0])
            b = z[r1 * 20 + c0] + fx * (z[r1 * 20 + c1] - z[r1 * 20 + c0])
            v = a + fy * (b - a)
            if v < -1e-9 or v > 1 + 1e-9:
                assert tuple(img[r, c]) == (0, 0, 0, 0)
                continue
            k = 0
            while k < 198 and v >= edges[k + 1]:
                k += 1
            assert tuple(img[r, c]) == tuple(lut[4 * k: 4 * k + 4]), (r, c, v)


def test_contourf_nan_corner_leaves_pixels_transparent():
    img = pixels(q.contourf_image([0, 0, 0, 0, 0, NAN], 3, 2, [-1, 1], RED, 2))
    # picture rows: top = grid row 1; the NaN at column 2 touches grid columns 1..2
    assert tuple(img[0, 0]) == RED and tuple(img[0, 4]) == (0, 0, 0, 0)
    assert tuple(img[2, 0]) == RED


def test_contourf_degenerate_inputs():
    assert q.contourf_image([1, 2], 2, 1, [0, 1], LUT, 1) == (b"", 0, 0)
    assert q.contourf_image([1, 2, 3, 4], 2, 2, [0], LUT, 1) == (b"", 0, 0)
    assert q.contourf_image([1, 2, 3, 4], 2, 2, [0, 1], LUT + b"xyz", 1)[1:] == (2, 2)


def test_contourf_lut_too_short_is_a_value_error():
    with pytest.raises(ValueError, match="^contourf_image: band_lut has no colour for band 2; argument 'band_lut'"):
        q.contourf_image([2.5] * 4, 2, 2, [0, 1, 2, 3], bytes(RED + GREEN), 1)
    # bands no pixel falls into need no colour
    q.contourf_image([0.5] * 4, 2, 2, [0, 1, 2, 3], bytes(RED), 1)


def test_contourf_refuses_huge_pictures():
    with pytest.raises(MemoryError) as info:
        q.contourf_image([0.0] * 4, 2, 2, [0, 1], LUT, 40000)
    assert str(info.value) == ("contourf_image would allocate 40001 x 40001 px (6.4 GB, limit 4 GB); "
                               "reduce the resolution or the bin count")
    with pytest.raises(MemoryError, match="^contourf_image would allocate 18446744073709551616 x "):
        q.contourf_image([0.0] * 4, 2, 2, [0, 1], LUT, 2**64 - 1)


# ---------------------------------------------------------------- gaussian_kde


@pytest.mark.parametrize(
    "samples, grid, bw, expected",
    [
        ([0], [0], 1, [1 / math.sqrt(2 * math.pi)]),
        ([], [1, 2], 0, [0.0, 0.0]),
        ([2, 2, 2], [2], 0, [1 / math.sqrt(2 * math.pi)]),  # no spread: bandwidth 1
        ([0], [1], 2, [math.exp(-0.125) / (2 * math.sqrt(2 * math.pi))]),
        ([0], [], 1, []),
    ],
)
def test_kde_cases(samples, grid, bw, expected):
    assert q.gaussian_kde(samples, grid, bw) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("bw", [0, -1, NAN])
def test_kde_scott_bandwidth_matches_scipy(bw):
    stats = pytest.importorskip("scipy.stats")
    rng = np.random.default_rng(4)
    s = np.concatenate([rng.normal(0, 1, 700), rng.normal(4, 0.5, 300)])
    grid = np.linspace(-4, 7, 301)
    ours = np.array(q.gaussian_kde(s.tolist(), grid.tolist(), bw))
    # scipy's Scott factor uses the sample (ddof=1) deviation; ours the population one
    factor = np.std(s) / np.std(s, ddof=1) * len(s) ** -0.2
    ref = stats.gaussian_kde(s, bw_method=factor)(grid)
    assert np.allclose(ours, ref, rtol=1e-10, atol=0)


def test_kde_given_bandwidth_and_nan_samples():
    stats = pytest.importorskip("scipy.stats")
    s = np.array([0.0, 1.0, 3.5])
    grid = [-1.0, 0.5, 2.0]
    ref = stats.gaussian_kde(s, bw_method=0.7 / np.std(s, ddof=1))(grid)
    assert np.allclose(q.gaussian_kde(s.tolist(), grid, 0.7), ref, rtol=1e-12)
    assert all(math.isnan(d) for d in q.gaussian_kde([0.0, NAN], grid, 0.5))


@pytest.mark.parametrize(
    "samples, grid, bw, expected",
    [
        # a bandwidth of the smallest double: 0 away from the samples, not NaN
        ([0.0], [1.0, -3.0, 1e308], 5e-324, [0.0, 0.0, 0.0]),
        ([2.0, 3.0], [1.0], 1e-320, [0.0]),
        # a bandwidth so large that n h sqrt(2 pi) passes the largest double
        ([0.0, 0.0], [0.0, 1e308], 1e308, [1 / math.sqrt(2 * math.pi) / 1e308,
                                             math.exp(-0.5) / math.sqrt(2 * math.pi) / 1e308]),
        # grid and samples 2e308 apart
        ([-1e308], [1e308], 1e308, [math.exp(-2) / math.sqrt(2 * math.pi) / 1e308]),
    ],
)
def test_kde_extreme_bandwidths(samples, grid, bw, expected):
    got = q.gaussian_kde(samples, grid, bw)
    assert all(math.isfinite(d) for d in got)
    # densities near 1e-309 are subnormal: a few digits fewer
    assert got == pytest.approx(expected, rel=1e-9, abs=0)


@pytest.mark.parametrize(
    "samples, grid, down",
    [
        ([1e200, 2e200, 4e200], [0.0, 1.5e200, 3e200], 2.0**-665),  # squared deviations pass the largest double
        ([1e308, -1e308], [0.0, 1e308], 2.0**-1023),  # and so does their sum
        ([BIG, 1.7e308, 1.75e308], [1.7e308, BIG], 2.0**-1023),
        ([-BIG, BIG, 0.0], [-BIG, -1e308, 0.0, 1e308, BIG], 2.0**-1023),
    ],
)
def test_kde_scott_bandwidth_of_huge_samples_matches_the_scaled_samples(samples, grid, down):
    got = q.gaussian_kde(samples, grid, 0)
    assert all(math.isfinite(d) for d in got)
    # the same samples scaled down to ordinary sizes; densities scale inversely
    ref = q.gaussian_kde([v * down for v in samples], [g * down for g in grid], 0)
    assert got == pytest.approx([d * down for d in ref], rel=1e-9, abs=1e-321)
    assert max(got) > 0


@pytest.mark.parametrize(
    "samples, grid, bw, point, shown_bw",
    [
        ([0.0], [1.0, 0.0], 5e-324, "0", "5e-324"),
        ([3.5, 7.0], [7.0], 1e-310, "7", "1e-310"),
    ],
)
def test_kde_density_beyond_the_largest_double_is_a_value_error(samples, grid, bw, point, shown_bw):
    with pytest.raises(ValueError) as info:
        q.gaussian_kde(samples, grid, bw)
    assert str(info.value) == (f"gaussian_kde: the density at grid point {point} is beyond the largest float with a "
                               f"bandwidth of {shown_bw}; pass a larger 'bandwidth'")


@pytest.mark.parametrize("seed, bw", [(1, 0), (2, 0.37), (3, -1)])
def test_kde_follows_its_formula_bit_for_bit(seed, bw):
    rng = np.random.default_rng(seed)
    s = rng.normal(1, 2, 40).tolist()
    grid = np.linspace(-5, 7, 13).tolist()
    n = len(s)
    if bw > 0:
        h = bw
    else:
        total = 0.0
        for x in s:  # in order: sum() of floats compensates from Python 3.12 on
            total += x
        mean = total / n
        S = 0.0
        for x in s:
            S += (x - mean) * (x - mean)
        h = math.sqrt(S / n) * n**-0.2
    norm = 1.0 / (n * h * 2.5066282746310002)
    ref = []
    for g in grid:
        total = 0.0
        for x in s:
            u = (g - x) / h
            total += math.exp(-0.5 * (u * u))
        ref.append(norm * total)
    assert q.gaussian_kde(s, grid, bw) == ref


def test_kde_is_deterministic_across_the_pool():
    rng = np.random.default_rng(9)
    s = rng.standard_normal(2000).tolist()
    grid = np.linspace(-4, 4, 1001).tolist()
    a = q.gaussian_kde(s, grid, 0)
    # each grid point alone gives the same bits as the whole grid at once
    for i in (0, 17, 500, 1000):
        assert q.gaussian_kde(s, [grid[i]], 0) == [a[i]]


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("12", [1.0], 1.0), TypeError, "argument 'samples': "),
        (([1.0], {1.0}, 1.0), TypeError, "argument 'grid': "),
        (([1.0], [1.0], "x"), TypeError, "argument 'bandwidth': "),
    ],
)
def test_kde_argument_errors(args, exc, message):
    with pytest.raises(exc) as info:
        q.gaussian_kde(*args)
    assert str(info.value).startswith(message)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'bandwidth'"):
        q.gaussian_kde([1.0], [1.0])
